// The out-of-memory rule, each case in its own process: the first failure frees the reserve,
// reports once and ends the process with status 1; later failures, and failures with no
// reserve, end it silently with the same status.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "child_helpers.h"
#include "platform/alloc.h"
#include "zul/messages.h"
#include "zul/platform.h"

// Under a sanitizer an impossible allocation must come back null, as it does from the C library.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using zul_test::run_child;

std::string plain_line(const zul::AllocSite& site) {
  char line[256];
  snprintf(line, sizeof line, "Error:-%s:%d- fail to malloc for (%s).\n", site.file, site.line,
           site.label);
  return line;
}

// Standard error without the notes a sanitizer run-time adds ("==pid==WARNING: ...").
std::string report_of(const zul_test::ChildResult& r) {
  std::string kept;
  size_t at = 0;
  while (at < r.err.size()) {
    size_t end = r.err.find('\n', at);
    end = end == std::string::npos ? r.err.size() : end + 1;
    if (r.err.compare(at, 2, "==") != 0) kept.append(r.err, at, end - at);
    at = end;
  }
  return kept;
}

const zul::AllocSite kFirst = ZUL_MSG_SITE("hCatalog");
const zul::AllocSite kSecond = ZUL_MSG_SITE("nls_path");

TEST(OutOfMemory, FirstFailureReportsOnceAndExits1) {
  auto r = run_child([]() -> int {
    zul::allocate_reserve();
    zul::out_of_memory(kFirst);
  });
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(report_of(r), plain_line(kFirst));
  EXPECT_EQ(r.out, "");
}

// The allocation helpers apply the rule; a size that overflows is a failure, not a short block.
TEST(OutOfMemory, AllocationHelpersApplyTheRule) {
  static const zul::AllocSite kSite = ZUL_MSG_SITE("cat_path");
  struct {
    const char* what;
    void (*fail)();
  } const cases[] = {
      {"allocate", [] { zul::allocate(SIZE_MAX, kSite); }},
      {"reallocate", [] { zul::reallocate(nullptr, SIZE_MAX, kSite); }},
      {"allocate_array overflow", [] { zul::allocate_array<uint64_t>(SIZE_MAX / 8 + 2, kSite); }},
  };
  for (const auto& c : cases) {
    auto r = run_child([&] {
      zul::allocate_reserve();
      c.fail();
      return 0;  // the helper returned: the failure went unnoticed
    });
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << r.describe();
    EXPECT_EQ(report_of(r), plain_line(kSite)) << c.what;
  }
}

// Two threads failing together: one report, status 1, and the exit handlers run once, to their
// end. A slow exit handler shows a second thread running the exit too: that thread would end
// the process before the handler finishes. Repeated, since the race is the point.
TEST(OutOfMemory, TwoThreadsFailingAtOnceGiveOneReportAndOneExit) {
  for (int round = 0; round < 20; ++round) {
    auto r = run_child([] {
      zul::allocate_reserve();
      atexit([] {
        usleep(50 * 1000);
        fputs("exit handler done\n", stderr);
      });
      std::atomic<int> ready{0};
      auto fail = [&](const zul::AllocSite& site) {
        ready.fetch_add(1);
        while (ready.load() < 2) {}
        zul::out_of_memory(site);
      };
      std::thread a(fail, kFirst), b(fail, kSecond);
      a.join();
      b.join();
      return 0;
    });
    ASSERT_TRUE(r.exited_with(1)) << "round " << round << ": " << r.describe();
    const std::string report = report_of(r);
    ASSERT_TRUE(report == plain_line(kFirst) + "exit handler done\n" ||
                report == plain_line(kSecond) + "exit handler done\n")
        << "round " << round << ": " << r.describe();
  }
}

// An exit handler that fails again finds the word free and the reserve gone: no second report,
// no wait, status 1.
TEST(OutOfMemory, SecondFailureAfterTheReserveIsGoneIsSilent) {
  auto r = run_child([]() -> int {
    zul::allocate_reserve();
    atexit([] {
      if (free_when_memory_exhausted != nullptr) fputs("reserve still there\n", stderr);
      zul::out_of_memory(kSecond);
    });
    zul::out_of_memory(kFirst);
  });
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(report_of(r), plain_line(kFirst));
}

TEST(OutOfMemory, NoReserveMeansNoReport) {
  auto r = run_child([]() -> int {
    EXPECT_EQ(free_when_memory_exhausted, nullptr);
    zul::out_of_memory(kFirst);
  });
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(report_of(r), "");
  r = run_child([]() -> int { zul::out_of_memory(ZUL_SITE); });
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(report_of(r), "");
}

TEST(OutOfMemory, ReserveIs4096BytesAndMadeOnce) {
  auto r = run_child([] {
    zul::allocate_reserve();
    void* reserve = free_when_memory_exhausted;
    EXPECT_NE(reserve, nullptr);
    EXPECT_GE(malloc_usable_size(reserve), 4096u);
    zul::allocate_reserve();
    EXPECT_EQ(free_when_memory_exhausted, reserve);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

// Outside the message subsystem the report is the numbered diagnostic "0031-000" with the file
// and line. It needs the real message routine and a catalog handle.
TEST(OutOfMemory, NumberedReportNamesTheSite) {
  static const zul::AllocSite kSite = ZUL_SITE;
  auto r = run_child([]() -> int {
    setenv("NLSPATH", ZUL_CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
    setMessageDestination_noX(ZUL_MSG_TO_STDERR, ZUL_MSG_DEST_REPLACE);
    fputs("--- rule ---\n", stderr);
    zul::allocate_reserve();
    zul::out_of_memory(kSite);
  });
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  const std::string mark = "--- rule ---\n";
  const size_t at = r.err.find(mark);
  ASSERT_NE(at, std::string::npos) << r.describe();
  const std::string report = r.err.substr(at + mark.size());
  EXPECT_NE(report.find("ERROR: 0031-000"), std::string::npos) << r.describe();
  EXPECT_NE(report.find(kSite.file), std::string::npos) << r.describe();
  EXPECT_NE(report.find(std::to_string(kSite.line)), std::string::npos) << r.describe();
}

}  // namespace
