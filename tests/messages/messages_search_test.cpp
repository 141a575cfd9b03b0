// The catalog search along NLSPATH, the opening cases, the texts of every failure, and the
// MESSAGE_LEVEL and DEBUG_LEVEL presets. Each case lays out a temporary directory ("@" in
// the texts below), then runs initMessage_noX in a child with the case's environment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "messages/catalog_record.h"
#include "messages/output_state.h"
#include "zul/messages.h"

namespace zul::test {
namespace {

// The two checks that send a message use this one number, with "x" and "y" as its arguments. The
// expected texts below all derive from it.
constexpr int kBadValue = ZUL_MSG_0031_308;

// The C and en_US fixtures carry different text for the same message number, so the printed line
// shows which of the two was opened. The last four kinds stand for things that can sit at a
// candidate path without being a readable catalog.
enum class Kind { kCatalogC, kCatalogEn, kNotACatalog, kDirectory, kFifo, kSocket };

struct Entry {
  std::string path;  // below the temporary directory
  Kind kind;
};

// The function must return void, because gtest's ASSERT macros leave it with a plain return.
void lay_out(const TempDir& dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    // Parents come first: copying, creating a fifo and binding a socket all fail when the
    // directory above the path does not exist.
    const std::string path = dir.make_parents(e.path);
    switch (e.kind) {
      case Kind::kCatalogC: std::filesystem::copy_file(ZUL_FIXTURE_C_CAT, path); break;
      case Kind::kCatalogEn: std::filesystem::copy_file(ZUL_FIXTURE_EN_CAT, path); break;
      case Kind::kNotACatalog: std::ofstream(path) << "not a message catalog\n"; break;
      case Kind::kDirectory: std::filesystem::create_directories(path); break;
      case Kind::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
      case Kind::kSocket: {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address holds the path in a small fixed array. The strict comparison leaves room for
        // the terminating NUL, which the copy below includes through size() + 1.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The socket's name in the file system was made by bind and outlives the descriptor, so
        // the search still meets a socket there.
        close(fd);
        break;
      }
    }
  }
}

// Expected only when no candidate was accepted. A file that is found but cannot be opened produces
// just the opening failure that follows here.
const std::string kLocate =
    "ERROR : Cannot locate message catalog (vozul.cat) using current NLSPATH\n"
    "INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
    "variables\n";
// The prefix depends on the locale: the cases expect (C) when the locale is C or not set at all,
// and (NLS) for a named one such as en_US or de_DE.
const std::string kOpenFailedC = "(C) Opening of \"vozul.cat\" message catalog failed\n";
const std::string kOpenFailedNls = "(NLS) Opening of \"vozul.cat\" message catalog failed\n";
// Expected once for each directory met, so twice when the retried path is itself a directory.
const std::string kDirectoryRetry =
    "Message catalog path is a directory. Appending \"/vozul.cat\" and retrying\n";

// The part the two catalog-not-found texts share.
std::string search_explained(const std::string& nlspath, const std::string& candidates) {
  // Every candidate brings its own leading newline, so the list opens on the line after the quote
  // and the closing quote directly follows the last path.
  return "Your NLSPATH is probably not set correctly. Message Catalog name = \"vozul.cat\".\n"
         "current NLSPATH = \"" + nlspath + "\".\n"
         "NLSPATH strings after expansion of variables = \"" + candidates + "\"\n";
}

// Takes its arguments with "@" still in them, since run_search_case expands the whole expected
// initialization text at once.
std::string init_report(const std::string& nlspath, const std::string& candidates) {
  return "\nMessage catalog not found during Catalog Initialization Routine.\n" +
         search_explained(nlspath, candidates) +
         "If NLSPATH is set correctly, check LANG or LC_MESSAGES variables\n";
}

// Differs from init_report in its first line and in the words "and catalog exists" in its last.
// Its arguments must already be expanded, because the result is compared as it is.
std::string message_report(const std::string& nlspath, const std::string& candidates) {
  return "\nMessage catalog not found. Searching for message \"0031-308\".\n" +
         search_explained(nlspath, candidates) +
         "If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES variables\n";
}

// The wording after the number differs between the catalogs; this is the C fixture's line and the
// next one is the en_US fixture's.
const std::string kTextC = "ERROR: 0031-308 Bad value x for y.\n";
const std::string kTextEn = "ERROR: en_US: bad value x for y.\n";
// Expected when the catalog was found but could not be opened. It ends in an empty line, unlike
// the texts read from a catalog.
const std::string kFallback = "ERROR: Message number 0031-308 not found in Message Catalog.\n\n";

// Paths here are written with "@" and become real only in run_search_case, after the temporary
// directory exists. The last member has a default so that cases can leave it out.
struct SearchCase {
  const char* name;
  std::vector<Entry> entries;
  const char* nlspath;  // nullptr: unset
  const char* lang;
  const char* lc_messages;
  std::string init_err;    // what initMessage_noX writes
  // Separate from opened: a regular file with the right name counts as found even if it is no
  // catalog, which gives found 1 and opened false.
  int found;
  std::string candidates;  // the record's print_string
  bool opened;
  std::string message;     // what an ERROR 0031-308 ("x", "y") prints afterwards; "" for the
                           // catalog-not-found report
  bool in_dir = false;     // run with the temporary directory as working directory
};

// A case whose search fails: the texts that follow from its candidates.
SearchCase not_found(const char* name, std::vector<Entry> entries, const char* nlspath,
                     const char* lang, const char* lc, const std::string& explanations,
                     const std::string& candidates, const std::string& open_failed) {
  // The order of the pieces is the order of output: remarks made during the search, the locate
  // error, the opening failure, then the report. An unset NLSPATH is reported as an empty one, and
  // a null pointer must not reach std::string. The message stays empty because run_search_case
  // builds that text itself when found is 0.
  return {name, std::move(entries), nlspath, lang, lc,
          explanations + kLocate + open_failed +
              init_report(nlspath != nullptr ? nlspath : "", candidates),
          0, candidates, false, ""};
}

// Compares three outputs of one child: what initialization wrote, the state of the record, and
// what a later message printed.
void run_search_case(const SearchCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  lay_out(dir, c.entries);
  const std::string& d = dir.path();
  const std::string nlspath = c.nlspath != nullptr ? at_dir(c.nlspath, d) : "";
  const ChildResult r = run_child([&] {
    // The working directory changes in the child only, so later cases are unaffected. Exit code 3
    // makes the exit check below fail.
    if (c.in_dir && chdir(d.c_str()) != 0) return 3;
    // Null and "" are kept apart here, so an unset NLSPATH and an empty one are tested as
    // different environments.
    use_env({{"NLSPATH", c.nlspath != nullptr ? nlspath.c_str() : nullptr},
             {"LANG", c.lang},
             {"LC_MESSAGES", c.lc_messages}});
    zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
    // The candidates go last because they contain newlines; everything after the first line is
    // print_string.
    printf("found=%d opened=%d status=%d\n%s", cat->cat_found,
           cat->catd != zul::msg::no_catalog() ? 1 : 0, cat->status, cat->print_string);
    // Splits standard error into the part written by initialization and the part written by the
    // message call.
    fputs("--\n", stderr);
    _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "y");
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string candidates = at_dir(c.candidates, d);
  const size_t marker = r.err.find("--\n");
  ASSERT_NE(marker, std::string::npos) << r.describe();
  EXPECT_EQ(r.err.substr(0, marker), at_dir(c.init_err, d));
  EXPECT_EQ(r.out, "found=" + std::to_string(c.found) + " opened=" + (c.opened ? "1" : "0") +
                       " status=0\n" + candidates);
  // A failed search is explained again when the message is sent, this time naming the message
  // number.
  const std::string message =
      c.found == 1 ? c.message : message_report(nlspath, candidates);
  // The 3 skips the marker itself, two dashes and a newline.
  EXPECT_EQ(r.err.substr(marker + 3), message);
}

TEST(CatalogSearch, LocaleSubstitutionAndOpening) {
  // With LANG en_US, "@/%L/%N" becomes "@/en_US/vozul.cat"; without a locale it becomes
  // "@/vozul.cat", not "@//vozul.cat". A second %L or %N stays as written, so "@/%L/%L/%N.%N"
  // gives "@/en_US/%L/vozul.cat.%N". A hit on the first candidate leaves the candidate text empty.
  const std::vector<SearchCase> cases = {
      {"LANG en_US: the locale case", {{"en_US/vozul.cat", Kind::kCatalogEn}}, "@/%L/%N",
       "en_US", nullptr, "", 1, "", true, kTextEn},
      // LC_MESSAGES chooses the catalog, and the one it chose is the one opened, whatever
      // LANG names: another locale's catalog, or none at all.
      {"LC_MESSAGES over LANG", {{"de_DE/vozul.cat", Kind::kCatalogC},
                                 {"en_US/vozul.cat", Kind::kCatalogEn}},
       "@/%L/%N", "en_US", "de_DE", "", 1, "", true, kTextC},
      {"LC_MESSAGES with a LANG that has no catalog", {{"de_DE/vozul.cat", Kind::kCatalogC}},
       "@/%L/%N", "fr_FR", "de_DE", "", 1, "", true, kTextC},
      // Found, but the catalog functions cannot read it: every text falls back.
      {"a found file that is no catalog", {{"de_DE/vozul.cat", Kind::kNotACatalog}},
       "@/%L/%N", "en_US", "de_DE", kOpenFailedNls, 1, "", false, kFallback},
      not_found("LC_MESSAGES de_DE does not look in en_US", {{"en_US/vozul.cat", Kind::kCatalogEn}},
                "@/%L/%N", "en_US", "de_DE", "", "\n@/de_DE/vozul.cat", kOpenFailedNls),
      {"no locale: the slash before %L goes with it", {{"vozul.cat", Kind::kCatalogC}}, "@/%L/%N",
       nullptr, nullptr, "", 1, "", true, kTextC},
      not_found("no locale, nothing there", {}, "@/%L/%N", nullptr, nullptr, "", "\n@/vozul.cat",
                kOpenFailedC),
      {"%L first in the entry, no locale", {{"x/vozul.cat", Kind::kCatalogC}}, "%L@/x/%N",
       nullptr, nullptr, "", 1, "", true, kTextC},
      {"LANG C opens the found path", {{"C/vozul.cat", Kind::kCatalogC}}, "@/%L/%N", "C", nullptr,
       "", 1, "", true, kTextC},
      not_found("only the first %L and %N are replaced", {}, "@/%L/%L/%N.%N", "en_US", nullptr, "",
                "\n@/en_US/%L/vozul.cat.%N", kOpenFailedNls),
  };
  // A failed ASSERT ends only the case it occurs in; the remaining ones still run, and the trace
  // gives the name.
  for (const SearchCase& c : cases) run_search_case(c);
}

TEST(CatalogSearch, EntriesAndCandidates) {
  // The candidate text lists the paths rejected before the hit, not the hit itself. "::@/b/%N"
  // therefore yields two newlines for its two empty entries, and "@/msg" is listed before its
  // retry succeeds as "@/msg/vozul.cat". An unset or empty NLSPATH counts as one empty candidate.
  const std::vector<SearchCase> cases = {
      {"two entries, the catalog in the second", {{"b/vozul.cat", Kind::kCatalogC}},
       "@/a/%N:@/b/%N", "C", nullptr, "", 1, "\n@/a/vozul.cat", true, kTextC},
      // Opened by its path: the catalog functions' own search could not open a directory.
      {"a directory entry is retried with the name", {{"msg/vozul.cat", Kind::kCatalogC}}, "@/msg",
       "C", nullptr, kDirectoryRetry, 1, "\n@/msg", true, kTextC},
      {"empty entries are empty candidates", {{"b/vozul.cat", Kind::kCatalogC}}, "::@/b/%N", "C",
       nullptr, "", 1, "\n\n", true, kTextC},
      {"a relative entry is opened in the working directory", {{"vozul.cat", Kind::kCatalogC}},
       "%N", "C", nullptr, "", 1, "", true, kTextC, true},
      not_found("name mismatch", {{"other.cat", Kind::kCatalogC}}, "@/other.cat", "C", nullptr,
                "Message catalog name does not match name in NLSPATH\n", "\n@/other.cat",
                kOpenFailedC),
      not_found("not found along two entries", {}, "@/none/%N:@/also/%N", "C", nullptr, "",
                "\n@/none/vozul.cat\n@/also/vozul.cat", kOpenFailedC),
      not_found("the retry is final even for a directory", {{"d/vozul.cat", Kind::kDirectory}},
                "@/d", "C", nullptr, kDirectoryRetry + kDirectoryRetry, "\n@/d\n@/d/vozul.cat",
                kOpenFailedC),
      not_found("a fifo is not a regular file", {{"vozul.cat", Kind::kFifo}}, "@/%N", "C", nullptr,
                "Message catalog found but not a regular file\n", "\n@/vozul.cat", kOpenFailedC),
      not_found("a socket is not a regular file", {{"vozul.cat", Kind::kSocket}}, "@/%N", "C",
                nullptr, "Message catalog found but not a regular file\n", "\n@/vozul.cat",
                kOpenFailedC),
      not_found("NLSPATH unset", {}, nullptr, "C", nullptr, "ERROR : NLSPATH is not set\n", "\n",
                kOpenFailedC),
      not_found("NLSPATH empty", {}, "", "en_US", nullptr, "ERROR : NLSPATH is not set\n", "\n",
                kOpenFailedNls),
  };
  for (const SearchCase& c : cases) run_search_case(c);
}

TEST(CatalogSearch, CandidatesTextStopsAt511Characters) {
  TempDir dir;
  std::string nlspath;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string entry = dir.path() + "/entry-number-" + std::to_string(i) + "/%N";
    // No colon before the first entry, as that would add an empty candidate and shift the expected
    // text.
    nlspath += (i > 0 ? ":" : "") + entry;
    all += "\n" + dir.path() + "/entry-number-" + std::to_string(i) + "/vozul.cat";
  }
  // Guards the premise of the test. Even without the directory name each entry adds at least 26
  // characters, so 40 of them give over 1000.
  ASSERT_GT(all.size(), 511u);
  const ChildResult r = run_child([&] {
    use_env({{"NLSPATH", nlspath.c_str()}, {"LANG", "C"}});
    zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
    printf("%s", cat->print_string);
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The cut falls at a character count, not between entries, so the last path may be incomplete.
  EXPECT_EQ(r.out, all.substr(0, 511));
  // The report quotes the same shortened text and still closes the quote after it.
  EXPECT_NE(r.err.find("expansion of variables = \"" + all.substr(0, 511) + "\"\n"),
            std::string::npos);
}

TEST(CatalogSearch, LevelPresetsFromTheEnvironment) {
  // level is the value in force, between 0 and 3, while user_level keeps the number as given: "7"
  // yields 3 and 7, "-1" yields 3 and -1. Text without a number counts as 0, an unset
  // MESSAGE_LEVEL as 1, and a DEBUG_LEVEL too large for int stops at 2147483647.
  struct Case {
    const char* message_level;
    const char* debug_level;
    unsigned level;
    int user_level;
    int debug;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1, 1, 0},     {"0", nullptr, 0, 0, 0},
      {"7", nullptr, 3, 7, 0},         {"abc", nullptr, 0, 0, 0},
      {"-1", nullptr, 3, -1, 0},       {"2", "5", 2, 2, 5},
      {nullptr, "x", 1, 1, 0},         {nullptr, "99999999999", 1, 1, 2147483647},
  };
  TempDir dir;
  std::filesystem::copy_file(ZUL_FIXTURE_C_CAT, dir.path() + "/vozul.cat");
  const std::string nlspath = dir.path() + "/%N";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.message_level ? c.message_level : "unset") << " / "
                                      << (c.debug_level ? c.debug_level : "unset"));
    // The levels live in a global, so each case gets its own process and cannot inherit the
    // previous one's values.
    const ChildResult r = run_child([&] {
      use_env({{"NLSPATH", nlspath.c_str()},
               {"LANG", "C"},
               {"MESSAGE_LEVEL", c.message_level},
               {"DEBUG_LEVEL", c.debug_level}});
      zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
      printf("%u %d %d", zul::msg::out.message_level, zul::msg::out.user_message_level,
             zul::msg::out.debug_level);
      _sayMessage_noX(ZUL_SEV_INFO, cat, kBadValue, "x", "y");
      return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, std::to_string(c.level) + " " + std::to_string(c.user_level) + " " +
                         std::to_string(c.debug));
    // An INFO message passes only at level 0. The empty text for the other levels also shows that
    // a successful initialization writes nothing.
    EXPECT_EQ(r.err, c.level == 0 ? "INFO: 0031-308 Bad value x for y.\n" : "");
  }
}

TEST(CatalogSearch, CloseMarksTheRecordClosedAndKeepsIt) {
  TempDir dir;
  std::filesystem::copy_file(ZUL_FIXTURE_C_CAT, dir.path() + "/vozul.cat");
  const std::string nlspath = dir.path() + "/%N";
  const ChildResult r = run_child([&] {
    use_env({{"NLSPATH", nlspath.c_str()}, {"LANG", "C"}});
    zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
    printf("%d %d ", cat->status, cat->cat_found);
    printf("%d ", closeMessage_noX(cat));
    // The record is read after closing, so it must remain allocated; only its two strings are
    // gone, seen here as null pointers.
    printf("%d %d %s %s ", cat->status, cat->cat_found, cat->nls_path ? "kept" : "freed",
           cat->cat_name ? "kept" : "freed");
    printf("%d", closeMessage_noX(nullptr));
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // In order: open and found, close returns 0, status -1 and no longer found, both strings null,
  // and closing a null record returns 0.
  EXPECT_EQ(r.out, "0 1 0 -1 0 freed freed 0");
}

}  // namespace
}  // namespace zul::test
