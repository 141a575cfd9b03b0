// Shared by the fuzz targets that set variables to input: glibc's setenv keeps every distinct
// "NAME=value" it made for the life of the process (a caller may still hold one), so a target
// that sets variables to fuzzed values grows by each of them until it runs out of memory. Here
// the strings are the target's own, handed to putenv and taken out of the environment before
// they are changed or freed.
#pragma once

#include <stdlib.h>

#include <map>
#include <string>

namespace zul_fuzz {

inline std::map<std::string, std::string>& owned_env() {
  static std::map<std::string, std::string> entries;
  return entries;
}

inline void unset_owned(const char* name) {
  unsetenv(name);
  owned_env().erase(name);
}

inline void set_owned(const char* name, const std::string& value) {
  unset_owned(name);
  std::string& entry = owned_env()[name];
  entry = std::string(name) + "=" + value;
  putenv(entry.data());
}

}  // namespace zul_fuzz
