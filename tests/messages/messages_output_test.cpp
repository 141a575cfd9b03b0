// Numbered messages, debug lines, the setters and the message lock, each case in a child
// process that opens the fixture catalog (number 309 "0031-308 Bad value %s for %s.", number 2
// "abcdefghijklmnopqrst", number 330 without text).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "messages/catalog_record.h"
#include "messages/output_state.h"
#include "zul/messages.h"

namespace zul::test {
namespace {

// Checks the exact bytes and return values of the message functions for each destination, level,
// buffer size and lock state. Mask, levels, log stream and lock are process-wide, so a case runs
// in a child and starts from fresh settings. The child usually opens the catalog, changes settings
// and then prints a message; it reports return values on standard output, which leaves standard
// error to the messages themselves, and the parent compares both. Where set-up also writes to
// standard error, a marker line separates that from the part under test.
constexpr int kBadValue = ZUL_MSG_0031_308;  // "0031-308 Bad value %s for %s."
constexpr int kTwenty = ZUL_MSG_0031_001;    // "abcdefghijklmnopqrst"
// Message numbers start at 1 while the id table starts at 0, so number 330 has the id at index
// 329, "0031-329".
constexpr int kNoText = ZUL_MSG_0031_329;    // number 330: not in the catalog

const std::string kBadValueText = "0031-308 Bad value x for MP_Y.";
// 28 characters: 7 of prefix, 20 of text and the line feed. The buffer cases below count from this
// length.
const std::string kTwentyLine = "ERROR: abcdefghijklmnopqrst\n";
const std::string kTooBig001 = "ATTENTION : Message 0031-001 from catalog bigger than users buffer\n";
const std::string kInternalError =
    "INTERNAL ERROR : catalog was closed, or catalog was not initialized.\n"
    " sayMessage will not print the error message.\n";

// A file that cannot be opened reads as an empty string, so a log that was never written shows up
// as a mismatch in the comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What follows the "--\n" marker a child writes once its set-up output is done.
std::string after_marker(const std::string& text) {
  const size_t at = text.find("--\n");
  return at == std::string::npos ? "<no marker>" : text.substr(at + 3);
}

// Gives each case a directory with the fixture catalog under the name that %N in NLSPATH expands
// to. The catalog is opened only inside the child, so the test process keeps its own message state
// untouched.
class MessageOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(ZUL_FIXTURE_C_CAT, dir_.path() + "/vozul.cat");
  }

  // In a child: opens the fixture catalog, found directly along NLSPATH (no output).
  zul_catalog* open_catalog() const {
    const std::string nlspath = dir_.path() + "/%N";
    use_env({{"NLSPATH", nlspath.c_str()}, {"LANG", "C"}});
    return initMessage_noX(catname, 1, zul_msgtbl);
  }

  // Runs say with the opened catalog in a child: standard error must be `expected`, and the
  // result its length.
  void expect_one_message(const std::string& expected,
                          const std::function<int(zul_catalog*)>& say) const {
    const ChildResult r = run_child([&] {
      // The returned count travels through standard output, so that the parent can hold it against
      // the length of what reached standard error. A suppressed message must therefore return 0.
      printf("%d", say(open_catalog()));
      return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, std::to_string(expected.size()));
  }

  TempDir dir_;
};

TEST_F(MessageOutput, SeverityAgainstLevelAndPrefix) {
  // A marker value that none of the rows uses as a real level; -1 would not do as well, since the
  // setter accepts it as a level.
  constexpr int kKeep = -100;  // leave the level as start-up sets it (1)
  struct Case {
    const char* name;
    int severity;
    int level;
    std::string expected;
  };
  // A message is dropped when its severity lies below the level: level 3 silences ERROR but lets
  // SEVERE, 4 and 7 through. The comparison is unsigned, so -1 counts as the largest severity and
  // passes too. Values past 4 get the bare " : " as prefix, while 4 gets none.
  const std::vector<Case> cases = {
      {"INFO hidden at the start-up level", ZUL_SEV_INFO, kKeep, ""},
      {"INFO shown at level 0", ZUL_SEV_INFO, 0, "INFO: " + kBadValueText + "\n"},
      {"ATTENTION", ZUL_SEV_ATTENTION, kKeep, "ATTENTION: " + kBadValueText + "\n"},
      {"ERROR", ZUL_SEV_ERROR, kKeep, "ERROR: " + kBadValueText + "\n"},
      {"SEVERE", ZUL_SEV_SEVERE, kKeep, "SEVERE: " + kBadValueText + "\n"},
      {"ERROR hidden at level 3", ZUL_SEV_ERROR, 3, ""},
      {"SEVERE shown at level 3", ZUL_SEV_SEVERE, 3, "SEVERE: " + kBadValueText + "\n"},
      {"severity 4 has no prefix and passes level 3", ZUL_SEV_PLAIN, 3, kBadValueText + "\n"},
      {"severity 7", 7, 3, " : " + kBadValueText + "\n"},
      {"negative severity is a large unsigned one", -1, 3, " : " + kBadValueText + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_one_message(c.expected, [&](zul_catalog* cat) {
      if (c.level != kKeep) setMessageLevel_noX(c.level);
      return _sayMessage_noX(c.severity, cat, kBadValue, "x", "MP_Y");
    });
  }
}

TEST_F(MessageOutput, MissingTextPrintsTheFallbackWithTheId) {
  struct Case {
    int number;
    std::string expected;
  };
  // Valid numbers run from 1 to 948, so 0 and 949 are the nearest ones outside on either side. The
  // expected text ends in two line feeds, and both are part of the returned count.
  const std::vector<Case> cases = {
      {kNoText, "ERROR: Message number 0031-329 not found in Message Catalog.\n\n"},
      // Numbers outside the table show the number instead of reading past it.
      {0, "ERROR: Message number 0 not found in Message Catalog.\n\n"},
      {ZUL_MSG_COUNT + 1, "ERROR: Message number 949 not found in Message Catalog.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    expect_one_message(c.expected, [&](zul_catalog* cat) {
      // The two extra arguments must leave no trace, because the fallback line shows only the id
      // or the number.
      return _sayMessage_noX(ZUL_SEV_ERROR, cat, c.number, "dropped", 42);
    });
  }
}

TEST_F(MessageOutput, CallersBufferHoldsExactlyOneMessageCutToItsLength) {
  struct Case {
    const char* name;
    int length;
    int destinations;
    std::string buffer;  // expected bytes, whole length
    std::string err;
    int result;
  };
  using namespace std::string_literals;
  // A message that does not fit keeps its line feed and NUL and loses text instead: 10 bytes hold
  // 8 characters, "\n" and NUL, and 28 bytes hold 26. With the buffer alone the result is what was
  // stored, 9 for 10 bytes; with standard error it is the full 28, and the notice about the small
  // buffer is not counted. The s suffix keeps the NUL inside the expected strings, where a plain
  // literal would end at it.
  const std::vector<Case> cases = {
      {"10 bytes, with standard error", 10, 1 | 8, "ERROR: a\n\0"s, kTwentyLine + kTooBig001, 28},
      {"10 bytes alone", 10, 8, "ERROR: a\n\0"s, "", 9},
      {"exactly fits", 29, 8, kTwentyLine + '\0', "", 28},
      {"one byte short", 28, 1 | 8, "ERROR: abcdefghijklmnopqrs\n\0"s, kTwentyLine + kTooBig001, 28},
      {"larger buffer is cleared behind the message", 40, 8,
       kTwentyLine + std::string(12, '\0'), "", 28},
      {"1 byte holds only the NUL", 1, 1 | 8, "\0"s, kTwentyLine + kTooBig001, 28},
      {"no buffer at all", 0, 8, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child([&] {
      zul_catalog* cat = open_catalog();
      // Filling with 'x' makes any byte the call leaves alone visible. In the 40-byte case the 12
      // bytes after the 28 of the message must have become zeros.
      std::string buffer(static_cast<size_t>(c.length), 'x');
      setMessageBuffer(c.length > 0 ? buffer.data() : nullptr, c.length);
      setMessageDestination_noX(c.destinations, ZUL_MSG_DEST_REPLACE);
      const int result = _sayMessage_noX(ZUL_SEV_ERROR, cat, kTwenty);
      // fwrite sends the whole buffer, including the NULs at which printf with %s would stop.
      fwrite(buffer.data(), 1, buffer.size(), stdout);
      printf("|%d", result);
      return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, c.buffer + "|" + std::to_string(c.result));
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MessageOutput, MessageLongerThanTheScratchAreaIsBoundedInTheBuffer) {
  const ChildResult r = run_child([&] {
    zul_catalog* cat = open_catalog();
    // The buffer is larger than the 5000-character value, so the cut at 4096 characters cannot
    // come from the caller's length.
    std::vector<char> buffer(8192, 'x');
    setMessageBuffer(buffer.data(), static_cast<int>(buffer.size()));
    setMessageDestination_noX(8, ZUL_MSG_DEST_REPLACE);
    const std::string value(5000, 'v');
    const int result = _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, value.c_str(), "MP_Y");
    printf("%d %zu %d %d", result, strlen(buffer.data()), buffer[4095], buffer[4096]);
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // 4095 characters of prefix and text, the line feed, then zeros.
  EXPECT_EQ(r.out, "4096 4096 10 0");
}

TEST_F(MessageOutput, LogEntryIsADateLineAndTheMessageBehindABlank) {
  const std::string log = dir_.path() + "/task.log";
  // The entries pattern must match the whole file, so this old line also checks that opening the
  // log discards earlier contents.
  std::ofstream(log) << "old contents\n";
  const ChildResult r = run_child([&] {
    zul_catalog* cat = open_catalog();
    printf("%s ", setMessageLog_noX(log.c_str()) != nullptr ? "open" : "null");
    // Returns the mask before the call, 1 for standard error alone. The first message then goes to
    // both places, yet its result counts the line once.
    printf("%d ", setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_ADD));
    printf("%d ", _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "MP_Y"));
    // From here only the log is left, so the ATTENTION line must be missing from standard error.
    setMessageDestination_noX(ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REMOVE);
    printf("%d", _sayMessage_noX(ZUL_SEV_ATTENTION, cat, kBadValue, "x", "MP_Y"));
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string line = "ERROR: " + kBadValueText + "\n";
  // The second result is 4 higher because "ATTENTION" has 9 letters and "ERROR" 5. Neither the
  // date line nor the blank is part of the count.
  EXPECT_EQ(r.out, "open 1 " + std::to_string(line.size()) + " " + std::to_string(line.size() + 4));
  EXPECT_EQ(r.err, line);
  const std::regex entries(
      "(?:(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n) ERROR: 0031-308 Bad value x for MP_Y\\.\n"
      "(?:(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n) ATTENTION: 0031-308 Bad value x for MP_Y\\.\n");
  const std::string written = slurp(log);
  EXPECT_TRUE(std::regex_match(written, entries)) << written;
}

TEST_F(MessageOutput, LogBitAndLogStreamAreIndependent) {
  const ChildResult r = run_child([&] {
    zul_catalog* cat = open_catalog();
    setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_REPLACE);
    // The log bit is set but no log was opened, so the message goes nowhere and the result is 0.
    printf("%d ", _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "MP_Y"));  // no stream
    const std::string missing = dir_.path() + "/no/such/dir/log";
    // Opening must fail because the directory does not exist. The bit stays set, and the next
    // message still returns 0.
    printf("%s ", setMessageLog_noX(missing.c_str()) == nullptr ? "null" : "open");
    printf("%d ", _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "MP_Y"));
    // A stream of the caller's: kept open when it is given again.
    FILE* mine = tmpfile();
    setMessageFILE_noX(mine);
    // Passing the same stream again must not close it as if it were being replaced; the message
    // and the fprintf after it would both fail.
    setMessageFILE_noX(mine);
    printf("%d ", _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "MP_Y"));
    printf("%s", fprintf(mine, "still open") > 0 && fflush(mine) == 0 ? "kept" : "closed");
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The third count is 38: 30 characters of text, 7 of "ERROR: " and the line feed.
  EXPECT_EQ(r.out, "0 null 0 " + std::to_string(kBadValueText.size() + 8) + " kept");
  EXPECT_EQ(r.err, "");
}

TEST_F(MessageOutput, LogGoesOnPastTwoGigabytes) {
  // A long-running task's log can outgrow 2 GiB; on 32-bit x86 a stream opened without
  // large-file support refuses every write from there on. The log is made that long by
  // seeking (the file stays sparse).
  const std::string log = dir_.path() + "/big.log";
  const ChildResult r = run_child([&] {
    zul_catalog* cat = open_catalog();
    FILE* stream = setMessageLog_noX(log.c_str());
    // 0x7fffffff is the largest offset a 32-bit long can hold, so the message that follows crosses
    // the limit. The exit codes 3 and 4 tell a failed set-up step from a wrong size.
    if (stream == nullptr || fseek(stream, 0x7fffffffL, SEEK_SET) != 0) return 3;
    setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_REPLACE);
    _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "MP_Y");
    struct stat64 status;
    if (stat64(log.c_str(), &status) != 0) return 4;
    // The difference is the number of bytes the message added, 64 here. The stream is still open
    // when the size is read, so the entry must already have been flushed to the file.
    printf("%lld", static_cast<long long>(status.st_size) - 0x7fffffffLL);
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The date line (25 characters with its line feed), the blank, the message line.
  EXPECT_EQ(r.out, std::to_string(25 + 1 + ("ERROR: " + kBadValueText + "\n").size()));
}

TEST(MessageSettings, DestinationSetterReturnsTheMaskBeforeTheCall) {
  const ChildResult r = run_child([] {
    const std::pair<int, int> calls[] = {
        {ZUL_MSG_TO_LOG, ZUL_MSG_DEST_ADD},      {0, ZUL_MSG_DEST_QUERY},
        {ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REMOVE}, {0, ZUL_MSG_DEST_QUERY},
        {15, ZUL_MSG_DEST_QUERY},                {1, 9},
        {0, ZUL_MSG_DEST_QUERY},                 {0xF0 | ZUL_MSG_TO_BUFFER, ZUL_MSG_DEST_REPLACE},
        {0, ZUL_MSG_DEST_QUERY},                 {0xFF, ZUL_MSG_DEST_REPLACE},
        {0, ZUL_MSG_DEST_QUERY},
    };
    // The mask starts at 1. Adding the log bit returns 1 and leaves 5; removing standard error
    // returns 5 and leaves 4. A query ignores its bits, so 15 changes nothing, and the unknown
    // mode 9 returns 0 and keeps the mask. Replacing drops bits above the low four: 0xF0 with the
    // buffer bit leaves 8, and 0xFF leaves 15.
    for (const auto& [bits, mode] : calls) printf("%d ", setMessageDestination_noX(bits, mode));
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "1 5 5 4 4 0 4 4 8 8 15 ");
}

TEST_F(MessageOutput, PopUpDestinationShowsNothing) {
  const ChildResult r = run_child([&] {
    zul_catalog* cat = open_catalog();
    // Replacing also removes standard error, so a message with nowhere to show returns 0.
    setMessageDestination_noX(ZUL_MSG_TO_POPUP, ZUL_MSG_DEST_REPLACE);
    printf("%d", _sayMessage_noX(ZUL_SEV_ERROR, cat, kBadValue, "x", "MP_Y"));
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "0");
  EXPECT_EQ(r.err, "");
}

TEST(MessageSettings, LevelSetterKeepsTheLevelWhenAskedForTheUsersLevel) {
  const ChildResult r = run_child([] {
    // user_message_level is 1, as without MESSAGE_LEVEL.
    for (int level : {0, 1, 9, -1, 2}) {
      const int before = setMessageLevel_noX(level);
      // Prints the level before and after each call. Level 0 is taken as given, but asking for 1,
      // the user's own level, leaves 0 in place. 9 is cut to 3, -1 also ends as 3, and 2 is taken.
      printf("%d:%u ", before, zul::msg::out.message_level);
    }
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "1:0 0:0 0:3 3:3 3:2 ");
}

TEST(MessageSettings, DebugLevelSetterAnnouncesEveryNonNegativeChange) {
  const ChildResult r = run_child([] {
    // Each call returns the level it replaces. Setting 2 a second time is no change and going to
    // -1 is negative, so neither is announced; going from -1 to 3 is.
    for (int level : {2, 2, -1, 3}) printf("%d ", setDebugLevel_noX(level));
    setMessageDestination_noX(0, ZUL_MSG_DEST_REPLACE);
    printf("%d", setDebugLevel_noX(4));  // silent without standard error
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "0 2 2 -1 3");
  EXPECT_EQ(r.err,
            "INFO: DEBUG_LEVEL changed from 0 to 2\n"
            "INFO: DEBUG_LEVEL changed from -1 to 3\n");
}

TEST(MessageSettings, DebugLinesInThresholdAndMaskMode) {
  struct Case {
    int mode;  // given to setDebugMode_noX
    int debug_level;
    int level;
    bool shown;
  };
  // In mode 1 a line shows when its level shares a bit with the debug level: 6 is binary 110, so 2
  // and 4 match, 1 and 8 do not, and -1 has every bit set. In the other modes it shows when its
  // level is not above 6, which also admits negative levels.
  const Case cases[] = {
      {1, 6, 2, true},  {1, 6, 1, false}, {1, 6, 4, true},  {1, 6, 8, false},
      {1, 6, -1, true}, {0, 6, 6, true},  {0, 6, 7, false}, {0, 6, -3, true},
      {5, 6, 7, false},  // any mode but 1 is threshold mode
      {5, 6, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " debug level " << c.debug_level
                                      << " level " << c.level);
    const ChildResult r = run_child([&] {
      // Starting from mask mode makes the later call do real work for modes 0 and 5. Level 7 tells
      // the modes apart: it shares bits with 6 and would show under the mask, but lies above the
      // threshold.
      setDebugMode_noX(1);
      setDebugMode_noX(c.mode);
      setDebugLevel_noX(c.debug_level);
      // setDebugLevel_noX announces the change on standard error, and the marker cuts that line
      // off.
      fputs("--\n", stderr);
      _sayDebug_noX(c.level, "line %d of %s", c.level, "test");
      return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    const std::string line = "D" + std::to_string(c.level) + "<L" +
                             std::to_string(c.debug_level) + ">: line " +
                             std::to_string(c.level) + " of test\n";
    EXPECT_EQ(after_marker(r.err), c.shown ? line : "");
  }
}

TEST(MessageSettings, DebugLinesNeedStandardErrorButNoCatalog) {
  const ChildResult r = run_child([] {
    _sayDebug_noX(0, "before any catalog");
    // The line after this is lost although its level is 0, because debug lines depend on the
    // standard error bit.
    setMessageDestination_noX(ZUL_MSG_TO_LOG, ZUL_MSG_DEST_REPLACE);
    _sayDebug_noX(0, "hidden");
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "D0<L0>: before any catalog\n");
}

TEST(MessageLock, OtherThreadsWaitForUnlockMsg) {
  const ChildResult r = run_child([] {
    // The thread that holds the lock can still print and change settings; the calls below would
    // hang if they waited for their own holder.
    LockMsg();
    _sayDebug_noX(0, "A1");
    std::atomic<bool> started{false};
    std::thread b([&] {
      started = true;
      _sayDebug_noX(0, "B");
    });
    while (!started) usleep(1000);
    // The flag is set before thread B calls in, so this pause gives B time to reach the lock.
    // Without it, A2 could come first merely because B was slow.
    usleep(100 * 1000);
    _sayDebug_noX(0, "A2");
    setDebugMode_noX(0);  // the holder can still change settings
    // The lock has to be released before the join, since B cannot finish while it waits for it.
    UnlockMsg();
    b.join();
    return 0;
  });
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "D0<L0>: A1\nD0<L0>: A2\nD0<L0>: B\n");
}

TEST(MessageLock, HoldingAndSingleOperationsFromManyThreadsNeverHang) {
  const ChildResult r = run_child([] {
    constexpr int kThreads = 6;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &ready] {
        ++ready;
        // Spinning until every thread has arrived makes the loops overlap, so that they really
        // contend for the lock.
        while (ready < kThreads) {
        }
        for (int i = 0; i < 3000; ++i) {
          // Even threads hold the lock across both calls while odd ones rely on the locking inside
          // each call, so the two ways of taking it meet constantly.
          if (t % 2 == 0) LockMsg();
          _sayDebug_noX(5, "not shown");
          setDebugMode_noX(0);
          if (t % 2 == 0) UnlockMsg();
        }
      });
    }
    // All threads must have ended before the lock words are read; a word that is not 0 would mean
    // an unlock was lost.
    for (std::thread& t : threads) t.join();
    // Both words are free again.
    printf("%d %d", zul::msg::sayGlobeLock, zul::msg::sayLocalLock);
    return 0;
  }, 60000);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "0 0");
}

TEST_F(MessageOutput, ClosedOrMissingCatalogPrintsTheInternalErrorOnly) {
  const std::string log = dir_.path() + "/task.log";
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed record" : "null handle");
    const ChildResult r = run_child([&] {
      zul_catalog* cat = open_catalog();
      if (closed) {
        printf("%d ", closeMessage_noX(cat));
        printf("%d ", closeMessage_noX(cat));  // a second close is harmless
      } else {
        cat = nullptr;
      }
      setMessageLog_noX(log.c_str());
      // The internal error goes to standard error and the log but not to the caller's buffer, so
      // these seven characters must come back unchanged.
      char buffer[8] = "xxxxxxx";
      setMessageBuffer(buffer, sizeof buffer);
      setMessageDestination_noX(1 | 4 | 8, ZUL_MSG_DEST_REPLACE);
      // INFO lies below the start-up level, yet the error appears, so the level does not filter
      // it. The buffer is passed as a pointer, so printf reads it after the call has returned.
      printf("%d %s", _sayMessage_noX(ZUL_SEV_INFO, cat, kBadValue, "x", "MP_Y"), buffer);
      return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, kInternalError);
    // The log holds the bare text, without the date line of ordinary entries. Both rounds use the
    // same path, so opening it again must also have emptied it.
    EXPECT_EQ(slurp(log), kInternalError);
    EXPECT_EQ(r.out, std::string(closed ? "0 0 " : "") + std::to_string(kInternalError.size()) +
                         " xxxxxxx");
  }
}

TEST(MessageCatalog, NotFoundReportReplacesEveryMessage) {
  TempDir dir;
  // The directory "none" is not created, so the search along NLSPATH finds no catalog. In the
  // expected report "@" stands for the temporary directory.
  const std::string nlspath = dir.path() + "/none/%N";
  const std::string report = at_dir(
      "Message catalog not found. Searching for message \"0031-308\".\n"
      "Your NLSPATH is probably not set correctly. Message Catalog name = \"vozul.cat\".\n"
      "current NLSPATH = \"@/none/%N\".\n"
      "NLSPATH strings after expansion of variables = \"\n@/none/vozul.cat\"\n"
      "If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES variables\n",
      dir.path());
  struct Case {
    const char* name;
    int destinations;
    int length;  // of the caller's buffer
    std::string buffer;
    std::string err;
    size_t result;
  };
  const std::string too_big = "ATTENTION : Message 0031-308 from catalog bigger than users buffer\n";
  // Standard error gets an extra line feed before the report, which adds 1 to the result; the
  // buffer gets the report alone. A 40-byte buffer keeps 38 characters, then the line feed and
  // NUL. The padding in the second row needs the report, with the directory in it twice, to stay
  // shorter than 1024 bytes.
  const std::vector<Case> cases = {
      {"standard error", 1, 0, "", "\n" + report, report.size() + 1},
      {"buffer that holds it", 8, 1024, report + std::string(1024 - report.size(), '\0'), "",
       report.size()},
      {"buffer too small", 1 | 8, 40, report.substr(0, 38) + "\n" + std::string(1, '\0'),
       too_big + "\n" + report, report.size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child([&] {
      use_env({{"NLSPATH", nlspath.c_str()}, {"LANG", "C"}});
      zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);
      // Whatever opening the catalog may have printed is kept out of the comparison by this
      // marker.
      fputs("--\n", stderr);
      std::string buffer(static_cast<size_t>(c.length), 'x');
      setMessageBuffer(buffer.data(), c.length);
      setMessageDestination_noX(c.destinations, ZUL_MSG_DEST_REPLACE);
      // INFO, below the level, and the arguments play no part.
      const int result = _sayMessage_noX(ZUL_SEV_INFO, cat, kBadValue, "x", "MP_Y");
      fwrite(buffer.data(), 1, buffer.size(), stdout);
      printf("|%d", result);
      return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(after_marker(r.err), c.err);
    EXPECT_EQ(r.out, c.buffer + "|" + std::to_string(c.result));
  }
}

TEST(MessageTable, IdsFollowTheSeriesAndCatalogName) {
  // Both ends of every series.
  const std::pair<int, const char*> entries[] = {
      {0, "0031-000"},    {530, "0031-530"},  {531, "0031-600"},  {781, "0031-850"},
      {782, "0031-900"},  {832, "0031-950"},  {833, "0031-A400"}, {840, "0031-A407"},
      {841, "0031-A409"}, {847, "0031-A415"}, {848, "0031-B001"}, {947, "0031-B100"},
  };
  // An index is not the number in the id: 530 holds "0031-530" and 531 already holds "0031-600".
  // There is no A408 either, so A407 at 840 is followed by A409 at 841. An entry added or removed
  // in the middle shifts the later series and fails here.
  for (const auto& [index, id] : entries) EXPECT_STREQ(zul_msgtbl[index], id) << index;
  EXPECT_EQ(ZUL_MSG_COUNT, 948);
  // Nine characters and the NUL; the size also shows that catname is an array and not a pointer.
  EXPECT_EQ(sizeof catname, 10u);
  EXPECT_STREQ(catname, "vozul.cat");
  // This runs in the test process itself, where no case opens a catalog, so the pointer still has
  // its initial value.
  EXPECT_EQ(zul_cat, nullptr);
}

}  // namespace
}  // namespace zul::test
