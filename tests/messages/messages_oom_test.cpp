// Allocation failures inside the message subsystem: the plain report line naming the object,
// exit status 1, and the message lock given up first, so that exit handlers still print.
// This binary replaces malloc so that a child can make one allocation size fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "messages/catalog_record.h"
#include "platform/alloc.h"
#include "zul/messages.h"

// A sanitizer run-time brings its own malloc and free; a malloc of this binary's would hand
// it blocks it never made. Those builds leave malloc alone and skip the test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUL_TEST_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUL_TEST_OWN_MALLOC 0
#endif
#endif
#ifndef ZUL_TEST_OWN_MALLOC
#define ZUL_TEST_OWN_MALLOC 1
#endif

namespace {
std::atomic<size_t> g_failing_size{0};
}  // namespace

#if ZUL_TEST_OWN_MALLOC
extern "C" void* __libc_malloc(size_t size);

extern "C" void* malloc(size_t size) {
  if (size != 0 && size == g_failing_size.load(std::memory_order_relaxed)) return nullptr;
  return __libc_malloc(size);
}
#endif

namespace zul::test {
namespace {

struct Case {
  const char* label;
  bool catalog_there;
  size_t failing_size;      // 0: the size of the catalog record
  int destinations;
  std::string before;       // output before the report line (after the marker)
  std::string file;         // the source file the report names
};

TEST(MessagesOutOfMemory, PlainReportLineThenExitStatusOne) {
  if (!ZUL_TEST_OWN_MALLOC) GTEST_SKIP() << "allocation failures need this binary's malloc";
  const std::string nlspath_tail(300, 'n');  // gives the NLSPATH copies a size of their own
  const std::vector<Case> cases = {
      {"intermediate_buffer 4", true, 4096, 1 | 8, "ERROR: abcdefghijklmnopqrst\n",
       "say_message.cpp"},
      {"intermediate_buffer 3", false, 4096, 1 | 8, "", "say_message.cpp"},
      {"hCatalog", true, 0, 1, "", "catalog_open.cpp"},
      {"envptr", true, 0, 1, "", "catalog_search.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.catalog_there) std::filesystem::copy_file(ZUL_FIXTURE_C_CAT, dir.path() + "/vozul.cat");
    std::string nlspath = dir.path() + "/%N";
    if (std::string(c.label) == "envptr") nlspath += ":" + nlspath_tail;
    const ChildResult r = run_child([&] {
      use_env({{"NLSPATH", nlspath.c_str()}, {"LANG", "C"}});
      zul::allocate_reserve();
      // Prints only if the failing code gave up the message lock.
      atexit([] { _sayDebug_noX(0, "exit handler printed"); });
      char buffer[64];
      setMessageBuffer(buffer, sizeof buffer);
      if (std::string(c.label) == "hCatalog") g_failing_size = sizeof(zul_catalog);
      if (std::string(c.label) == "envptr") g_failing_size = nlspath.size() + 1;
      zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
      setMessageDestination_noX(c.destinations, ZUL_MSG_DEST_REPLACE);
      fputs("--\n", stderr);
      g_failing_size = c.failing_size;
      _sayMessage_noX(ZUL_SEV_ERROR, cat, ZUL_MSG_0031_001);
      return 0;
    });
    ASSERT_TRUE(r.exited_with(1)) << r.describe();
    const std::regex expected(
        "(?:[^]*--\n)?" + c.before + "Error:-" + c.file + ":[0-9]+- fail to malloc for \\(" +
        c.label + "\\)\\.\nD0<L0>: exit handler printed\n");
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.describe();
  }
}

}  // namespace
}  // namespace zul::test
