// The zul runner for whole-job tests (see zul_run.h).
#include "zul_run.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace zul::test {
namespace {

// Matches by prefix: an entry ending in "=" names one variable exactly, so "LANG=C" is dropped but
// "LANGUAGE=en" stays, while "MP_" drops the whole family.
bool dropped(std::string_view e) {
  static constexpr std::string_view kNames[] = {"NLSPATH=", "LANG=", "LC_ALL=", "LC_MESSAGES=",
                                                "MP_", "DEBUG_LEVEL=", "MESSAGE_LEVEL="};
  for (std::string_view n : kNames)
    if (e.substr(0, n.size()) == n) return true;
  return false;
}

ProcessOptions zul_process(const ZulOptions& o) {
  ProcessOptions p;
  p.program = o.program.empty() ? ZUL_BIN : o.program;
  p.args = o.args;
  p.front = o.front;
  p.cwd = o.cwd;
  std::vector<std::string> env = environment_without(dropped);
  for (const auto& [name, value] : o.env) {
    // The case's own settings go in after the filter, so a case can still set an MP_ variable.
    // Unsetting first keeps one entry per name, and a later pair replaces an earlier one.
    unset_variable(env, name);
    env.push_back(name + "=" + value);
  }
  p.env = std::move(env);
  p.in = Stdio::kCapture;
  // The wait lasts until the streams close, so a background process holding a pipe open past zul's
  // end counts as a time-out.
  p.drain = Drain::kClosed;
  return p;
}

}  // namespace

// Built from opts_, since o has been moved from by then; this needs opts_ declared before
// process_.
ZulJob::ZulJob(ZulOptions o) : opts_(std::move(o)), process_(zul_process(opts_)) {}

::testing::AssertionResult ZulJob::start() {
  if (auto r = process_.start(); !r) return r;
  // The input is small in every case: it fits the pipe, and then the input ends.
  if (!opts_.input.empty()) (void)process_.write_input(opts_.input, Millis(1000));
  // Closed even when there is no input, so that a read of standard input meets its end instead of
  // blocking.
  process_.close_input();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ZulJob::wait_stdout(const std::string& text, int count, Millis timeout) {
  return process_.wait_out(text, count, timeout);
}

::testing::AssertionResult ZulJob::wait_stderr(const std::string& text, int count, Millis timeout) {
  return process_.wait_err(text, count, timeout);
}

::testing::AssertionResult ZulJob::finish(ZulResult& r) {
  // The time-out counts from the start.
  const ProcessResult p = process_.wait(opts_.timeout - process_.elapsed());
  // Filled in before the checks below, so the caller has the output even when finish fails.
  r.out = p.out;
  r.err = p.err;
  r.exited = WIFEXITED(p.status);
  r.code = p.code();
  r.seconds = p.seconds;
  if (p.timed_out)
    return ::testing::AssertionFailure() << "zul did not end within its time; output:\n"
                                         << p.out << "\nstandard error:\n" << p.err;
  for (const char* report : {"Sanitizer", "runtime error:", "LeakSanitizer"}) {
    if (p.err.find(report) != std::string::npos)
      return ::testing::AssertionFailure() << "a sanitizer report:\n" << p.err;
  }
  return ::testing::AssertionSuccess();
}

ZulResult run_zul(ZulOptions o) {
  ZulJob job(std::move(o));
  ZulResult r;
  EXPECT_TRUE(job.start());
  EXPECT_TRUE(job.finish(r));
  return r;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "", "b".
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // Stepping on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string scratch_dir() {
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      for (const std::string& d : dirs) std::filesystem::remove_all(d);
    }
  };
  static Made made;
  char path[] = "/tmp/zul_jobs_XXXXXX";
  // The fallback is not entered in made.dirs, so /tmp itself is never removed at exit.
  if (mkdtemp(path) == nullptr) return "/tmp";
  made.dirs.push_back(path);
  return path;
}

}  // namespace zul::test
