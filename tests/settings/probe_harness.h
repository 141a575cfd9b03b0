// Runs the settings probe in a fresh process with a chosen environment and argument vector,
// and reads back what it printed. Every read and wait has a time-out.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace probe {

struct Run {
  int status = -1;                          // exit status, or -1 when it did not exit
  std::map<std::string, std::string> vars;  // "name=value" lines (also result, argc, arg[i])
  std::map<std::string, std::string> env;   // "env NAME=value" lines
  std::vector<std::string> ids;             // diagnostic ids in the order printed
  std::string out, err;                     // raw output

  // The value of a line, or "<missing>".
  std::string operator[](const std::string& key) const;
  // The environment entry the parse wrote, or "<unwritten>".
  std::string written(const std::string& name) const;
};

struct Options {
  std::vector<std::string> env;   // NAME=value entries; the probe starts with only these
  std::vector<std::string> args;  // arguments after argv[0]
  bool child = false;             // MP_CHILD present
  bool keep = false;              // remove = 0
  std::string version_script;     // replaces the built-in path of "-v"
};

Run run(const Options& o);

// Checks a run against "key=value" expectations: plain keys are probe lines, "env NAME" keys
// are environment writes ("env NAME=<unwritten>" demands none). Returns the mismatches.
std::string mismatches(const Run& r, const std::vector<std::string>& expect);

}  // namespace probe
