// The profiling directory, as the rest of the library sees it.
#pragma once

namespace zul {

// True for a program built with the profiling run-time: the same test exit_prof makes.
bool program_is_profiled() noexcept;

}  // namespace zul
