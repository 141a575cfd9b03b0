// Marks a definition as part of libzul.so's exported C interface. Everything else is hidden
// (the build compiles with -fvisibility=hidden), and a test compares the exported names with the
// published list.
//
//   ZUL_EXPORT int pm_atoi(...) { ... }                 functions
//   ZUL_EXPORT_VAR constinit int exit_signal = -1;      variables
//
// A variable takes its C linkage from its declaration in the public header, which must be
// included first; a variable missing from the headers would be exported under a C++ name, and
// the exports test would catch it.
#pragma once

#define ZUL_EXPORT extern "C" __attribute__((visibility("default")))
#define ZUL_EXPORT_VAR __attribute__((visibility("default")))
