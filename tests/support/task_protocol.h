// What every run of a task under the scripted daemon peer begins and ends with, and the
// diagnostic ids in what it wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "peer.h"
#include "zul/channel.h"

namespace zul::test {

// A task program started as task number `task` with these arguments.
inline PeerOptions task_options(std::string program, std::vector<std::string> args, int task) {
  PeerOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.task = task;
  return o;
}

inline std::string with_nul(const std::string& text) { return text + '\0'; }

// The process-id message, then the start-up report.
inline ::testing::AssertionResult expect_startup(Peer& p) {
  const int task = p.options().task;
  if (auto r = p.expect_frame(SSM_PID, task, -2, with_nul(std::to_string(p.pid()))); !r) return r;
  return p.expect_frame(SSM_STARTUP, task, -2, with_nul("4100"));
}

// The exit request of an ordinary exit, and the daemon's answer that lets the exit go on.
inline ::testing::AssertionResult answer_exit_request(Peer& p) {
  using namespace std::string_literals;
  if (auto r = p.expect_frame(SSM_EXIT_REQ, p.options().task, -1, "0\0"s); !r) return r;
  return p.send_frame(SSM_CONTROL, 0, -1, "0\0"s);
}

// The diagnostic ids in the text, in the order they appear.
inline std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  for (size_t at = text.find("0031-"); at != std::string::npos; at = text.find("0031-", at + 1)) {
    ids.push_back(text.substr(at, 8));
  }
  return ids;
}

}  // namespace zul::test
