// Engines start a node's daemon and hand back one byte stream to it. "local" runs zuld on this
// machine over a socketpair; a remote engine runs it through a remote shell whose standard
// input and output are the stream. Everything past the stream is the same for all engines.
#pragma once

#include <sys/types.h>

#include <string>

namespace zul::launcher {

struct EngineStart {
  int fd = -1;    // the stream, read and written by zul
  pid_t pid = -1; // the process zul waits for
  bool here = false;  // the daemon runs on this machine: its tasks' process ids are zul's too
};

struct Engine {
  const char* name;
  // Starts the daemon for node `node` (its name for remote engines). false with the reason.
  bool (*start)(const std::string& zuld_path, const std::string& node, EngineStart& out,
                std::string& why);
};

// The engine of that name, or null.
const Engine* find_engine(const std::string& name);

}  // namespace zul::launcher
