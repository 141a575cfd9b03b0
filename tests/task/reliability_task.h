// The test side of reliability_task.cpp: how the scripted peer starts it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "peer.h"
#include "task_protocol.h"

namespace zul::test {

inline PeerOptions reliability_task(std::vector<std::string> args, int task) {
  return task_options(RELIABILITY_TASK, std::move(args), task);
}

}  // namespace zul::test
