// The profiling directory, as the rest of the library sees it.
#pragma once

namespace zul {

// True for a program built with the profiling run-time: the test exit_prof makes, made once
// per process.
bool program_is_profiled() noexcept;

}  // namespace zul
