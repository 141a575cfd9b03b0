// The test side of tests/services/exchange_task.cpp: how the peer starts it and what every run
// of it begins with.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer.h"
#include "task_protocol.h"
#include "zul/channel.h"

namespace zul::test {

// MP_CHILD of every run, and so the subtype of what the task sends.
inline constexpr int kExchangeTask = 3;

inline PeerOptions exchange_task(std::vector<std::string> args) {
  return task_options(EXCHANGE_TASK, std::move(args), kExchangeTask);
}

}  // namespace zul::test
