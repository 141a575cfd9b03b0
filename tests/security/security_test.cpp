// The security method file and the binding of the security libraries, against files and
// stand-in libraries of the test's own.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "security/binding.h"
#include "security/method.h"
#include "zul/messages.h"
#include "zul/security.h"

namespace {

// Checks two halves of the security code: reading a method file into a result code, and binding
// two security libraries into global tables of function pointers. The first half writes small
// files and compares the returned number. The second binds stub libraries whose functions return
// their own table index, so calling an entry proves which name it was bound to. The handles
// clsv_sec and clsv_cu and the tables sec_dlsyms and cu_dlsyms are process-wide, so they must be
// released and nulled between bindings. Diagnostics are captured in a global list by the wrapped
// message routine and must be cleared before a case counts them.
struct Diagnostic {
  int severity;
  int number;
  std::string argument;
};
std::vector<Diagnostic> g_diagnostics;

}  // namespace

// Linked in place of the message routine (--wrap), so the test sees every diagnostic the
// library code prints. The security code passes one string argument with each.
extern "C" int __wrap__sayMessage_noX(int severity, zul_catalog*, int number, ...) {
  va_list ap;
  va_start(ap, number);
  // Reads exactly one variadic argument as a string pointer, so a message passed with a different
  // argument type, or with none, would be undefined behaviour here.
  const char* arg = va_arg(ap, const char*);
  va_end(ap);
  // A null argument is stored as an empty string, because building a std::string from a null
  // pointer is undefined.
  g_diagnostics.push_back({severity, number, arg != nullptr ? arg : ""});
  return 0;
}

namespace {

// A scratch directory per case for the files the cases write.
class TempDir : public ::testing::Test {
 protected:
  // Only builds the name and creates nothing, so cases can use it for files that must be missing.
  std::string path(const char* name) const { return dir_ / name; }
  std::string write(const char* name, const std::string& content) const {
    const std::string p = dir_.write_file(name, content);
    EXPECT_FALSE(p.empty()) << name;
    return p;
  }

  zul::test::TempDir dir_;
};

// --- the method file ------------------------------------------------------------------------

struct MethodCase {
  const char* what;
  std::string content;
  bool sec_installed;
  bool cu_installed;
  int expected;
};

// The length counts the leading '#', so comment_of(78, ...) is '#' and 77 x's, followed by the
// tail. It must be at least 1, or length - 1 wraps around.
std::string comment_of(std::size_t length, const char* tail) {
  return "#" + std::string(length - 1, 'x') + tail;
}

// Expected results: 1 for hvsec with both libraries present, 2 for compat, -1 for an invalid line
// or no method, -2 for a second method, -4 for hvsec with a library absent. Two hvsec lines
// without libraries give -2, so the duplicate outranks the absent library. For the length cases, a
// 78-character comment fills one read and the next starts at COMPAT, giving 2. With 77 characters
// the first read also takes the C, leaving OMPAT, which is invalid. At 5000 the second read starts
// with x, again invalid.
const MethodCase kMethodCases[] = {
    {"comment then lower-case hvsec", "# cluster security\nhvsec\n", true, true, 1},
    {"hvsec without the cu library", "# cluster security\nhvsec\n", true, false, -4},
    {"hvsec without the sec library", "HVSEC\n", false, true, -4},
    {"hvsec as the last line without a line feed", "HVSEC", true, true, 1},
    {"mixed-case compat", "! comment\n\nCompat\n", false, false, 2},
    {"compat then hvsec", "COMPAT\nHVSEC\n", true, true, -2},
    {"hvsec twice without libraries", "HVSEC\nhvsec\n", false, false, -2},
    {"compat then a blank", "COMPAT\n \n", true, true, -1},
    {"an invalid line stops before a second method", "COMPAT\nbogus\nHVSEC\n", true, true, -1},
    {"only comments and empty lines", "# one\n\n! two\n\n", true, true, -1},
    {"an empty file", "", true, true, -1},
    {"leading blank", " COMPAT\n", true, true, -1},
    {"trailing blank", "COMPAT \n", true, true, -1},
    {"carriage return", "COMPAT\r\n", true, true, -1},
    {"a NUL after the keyword", std::string("COMPAT\0\n", 8), true, true, -1},
    {"keyword prefix only", "COMPA\n", true, true, -1},
    // Lines are read 78 characters at a time: the rest of a longer line is a line of its own.
    {"78-character comment, keyword as its tail", comment_of(78, "COMPAT\n"), true, true, 2},
    {"77-character comment, keyword as its tail", comment_of(77, "COMPAT\n"), true, true, -1},
    {"78-character comment, then its line feed", comment_of(78, "\nCOMPAT\n"), true, true, 2},
    {"a very long comment", comment_of(5000, "\nCOMPAT\n"), true, true, -1},
};

class SecurityMethod : public TempDir {};

TEST_F(SecurityMethod, ResultsForEachKindOfFile) {
  // An empty file is enough to count as installed: the result depends on the path being present,
  // not on a loadable library.
  const std::string installed = write("installed.so", "");
  const std::string absent = path("absent.so");
  for (const MethodCase& c : kMethodCases) {
    const std::string file = write("zul.security", c.content);
    EXPECT_EQ(zul::read_security_method(file.c_str(),
                                        (c.sec_installed ? installed : absent).c_str(),
                                        (c.cu_installed ? installed : absent).c_str()),
              c.expected)
        << c.what;
  }
}

TEST_F(SecurityMethod, UnopenableOrUnreadableFileIsMinus3) {
  const std::string lib = write("installed.so", "");
  EXPECT_EQ(zul::read_security_method(path("missing").c_str(), lib.c_str(), lib.c_str()), -3);
  // A directory opens but cannot be read.
  EXPECT_EQ(zul::read_security_method(dir_.path().c_str(), lib.c_str(), lib.c_str()), -3);
}

TEST_F(SecurityMethod, FileIsClosedOnEveryPath) {
  const std::string lib = write("installed.so", "");
  const std::string twice = write("twice", "COMPAT\nHVSEC\n");
  const std::string invalid = write("invalid", "junk\n");
  // dup returns the lowest free descriptor, so its number serves as a probe. It is closed at once
  // to free that number; if a later call leaks a descriptor, the second dup returns a higher one.
  const int before = dup(0);
  ASSERT_GE(before, 0);
  close(before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zul::read_security_method(twice.c_str(), lib.c_str(), lib.c_str()), -2);
    EXPECT_EQ(zul::read_security_method(invalid.c_str(), lib.c_str(), lib.c_str()), -1);
  }
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before) << "a descriptor was left open";
}

// --- the binding ----------------------------------------------------------------------------

const char* const kSecNames[ZUL_SEC_DLSYMS_COUNT] = {
    "sec_complete_sec_context", "sec_create_id_context", "sec_end",
    "sec_end_context", "sec_get_auth_methods", "sec_login_as_service",
    "sec_receive_sec_context", "sec_reconcile_auth_methods", "sec_release_buffer",
    "sec_setup_socket", "sec_start", "sec_start_sec_context",
    "sec_user_valid"};
// The order is the table order, since expect_table uses one index for the name, the entry and the
// stub's return value. For example, cu_rel_error_1 is at index 3 and its stub returns 3.
const char* const kCuNames[ZUL_CU_DLSYMS_COUNT] = {
    "cu_get_errmsg_1", "cu_get_error_1", "cu_rel_errmsg_1", "cu_rel_error_1"};

using StubFunction = int (*)(void);

class SecurityBinding : public ::testing::Test {
 protected:
  void SetUp() override { g_diagnostics.clear(); }
  // Also called directly at the end of each loop pass, then once more by the framework. Nulling
  // the globals makes the repeat harmless, and the handles are tested first because dlclose,
  // unlike free, does not accept null.
  void TearDown() override {
    free(sec_dlsyms);
    free(cu_dlsyms);
    if (clsv_sec != nullptr) dlclose(clsv_sec);
    if (clsv_cu != nullptr) dlclose(clsv_cu);
    sec_dlsyms = cu_dlsyms = nullptr;
    clsv_sec = clsv_cu = nullptr;
  }

  // Entries [0, filled) hold the library's own address of the name, and calling one gives
  // its entry number; the rest are null.
  static void expect_table(void* handle, void** table, const char* const* names, int count,
                           int filled) {
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < count; ++i) {
      if (i < filled) {
        EXPECT_EQ(table[i], dlsym(handle, names[i])) << names[i];
        // Needed besides the comparison above: if dlsym found nothing, two nulls would compare
        // equal, and the call below would jump through a null pointer.
        ASSERT_NE(table[i], nullptr) << names[i];
        EXPECT_EQ(reinterpret_cast<StubFunction>(table[i])(), i) << names[i];
      } else {
        EXPECT_EQ(table[i], nullptr) << names[i];
      }
    }
  }

  static std::string absent() { return std::string(ZUL_BUILD_DIR) + "/no-such-library.so"; }
};

TEST_F(SecurityBinding, AllFunctionsBound) {
  EXPECT_EQ(zul::bind_security_libraries(STUB_FULL_LIB, STUB_CU_LIB), 0);
  ASSERT_NE(clsv_sec, nullptr);
  ASSERT_NE(clsv_cu, nullptr);
  expect_table(clsv_sec, sec_dlsyms, kSecNames, ZUL_SEC_DLSYMS_COUNT, ZUL_SEC_DLSYMS_COUNT);
  expect_table(clsv_cu, cu_dlsyms, kCuNames, ZUL_CU_DLSYMS_COUNT, ZUL_CU_DLSYMS_COUNT);
  EXPECT_TRUE(g_diagnostics.empty());
  // Loaded with global visibility: the functions are found without the handle too.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sec_start"), sec_dlsyms[ZUL_SEC_START]);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "cu_rel_error_1"), cu_dlsyms[ZUL_CU_REL_ERROR_1]);
}

TEST_F(SecurityBinding, LibraryThatDoesNotLoadIsResultOneWithoutTables) {
  struct Case {
    const char* what;
    std::string sec;
    std::string cu;
    bool sec_loads;
    bool cu_loads;
  };
  const Case cases[] = {
      {"cu library missing", STUB_FULL_LIB, absent(), true, false},
      {"sec library missing", absent(), STUB_CU_LIB, false, true},
      {"both missing", absent(), absent(), false, false},
      // Immediate binding: a library with an unresolvable reference does not load at all.
      {"sec library with an unresolved reference", STUB_UNRESOLVED_LIB, STUB_CU_LIB, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zul::bind_security_libraries(c.sec.c_str(), c.cu.c_str()), 1);
    EXPECT_EQ(clsv_sec != nullptr, c.sec_loads);
    EXPECT_EQ(clsv_cu != nullptr, c.cu_loads);
    // Neither table exists even when one of the two libraries did load.
    EXPECT_EQ(sec_dlsyms, nullptr);
    EXPECT_EQ(cu_dlsyms, nullptr);
    EXPECT_TRUE(g_diagnostics.empty());
    // Without this, the handles of one case would still be set when the next checks which
    // libraries loaded.
    TearDown();
  }
}

TEST_F(SecurityBinding, MissingFunctionIsNamedAndEndsTheBinding) {
  struct Case {
    const char* sec;
    const char* cu;
    int sec_filled;
    int cu_filled;
    const char* missing;
  };
  // The index of the missing function doubles as the count bound before it: sec_user_valid is the
  // last of 13 names, so entries 0 to 11 are filled and entry 12 is null. The second case fills
  // the whole security table and fails at the first utility name.
  const Case cases[] = {
      {STUB_LACK_VALID_LIB, STUB_CU_LIB, ZUL_SEC_USER_VALID, 0, "sec_user_valid"},
      // The security library offers none of the utility functions.
      {STUB_FULL_LIB, STUB_FULL_LIB, ZUL_SEC_DLSYMS_COUNT, 0, "cu_get_errmsg_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // SetUp runs once per test, not per pass, and TearDown leaves the list alone, so the count of
    // one below needs this.
    g_diagnostics.clear();
    EXPECT_EQ(zul::bind_security_libraries(c.sec, c.cu), -1);
    expect_table(clsv_sec, sec_dlsyms, kSecNames, ZUL_SEC_DLSYMS_COUNT, c.sec_filled);
    // The utility table must exist with null entries even when binding stopped in the security
    // table.
    expect_table(clsv_cu, cu_dlsyms, kCuNames, ZUL_CU_DLSYMS_COUNT, c.cu_filled);
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(g_diagnostics.size(), 1u);
    EXPECT_EQ(g_diagnostics[0].severity, ZUL_SEV_ERROR);
    EXPECT_EQ(g_diagnostics[0].number, ZUL_MSG_0031_010);
    EXPECT_EQ(g_diagnostics[0].argument, c.missing);
    EXPECT_NE(clsv_cu, nullptr) << "the libraries stay loaded";
    TearDown();
  }
}

// --- the exported operations use the fixed paths ------------------------------------------

bool exists(const char* path) {
  struct stat st;
  // Any stat failure counts as absent, including a path that may not be searched.
  return stat(path, &st) == 0;
}

TEST(SecurityDefaults, MethodFileIsTheFixedOne) {
  // The path cannot be redirected through this call, so on a node that has the file the result
  // would depend on its contents.
  if (exists("/etc/zul.security")) GTEST_SKIP() << "this node has a method file";
  EXPECT_EQ(pm_sec_meth(), -3);
}

TEST(SecurityDefaults, LibrariesAreTheFixedOnes) {
  if (exists("/usr/lib/libhv_sec.so") || exists("/usr/lib/libhv_cu.so"))
    GTEST_SKIP() << "this node has a security library";
  // Gives the same result as binding two missing libraries by path. No fixture cleans up here,
  // which suits a call that leaves both handles and the table null.
  EXPECT_EQ(dlopen_and_get_clsv_syms(), 1);
  EXPECT_EQ(clsv_sec, nullptr);
  EXPECT_EQ(clsv_cu, nullptr);
  EXPECT_EQ(sec_dlsyms, nullptr);
}

}  // namespace
