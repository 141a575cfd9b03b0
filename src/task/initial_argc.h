// The argument count on the process's initial stack.
//
// The loader calls the library's initialiser before the program's own start code runs; that
// code reads argc from the word just below argv on the initial stack and hands it to main.
// When start-up takes the launcher's flags out of the vector, main must see the shorter count
// too, or a program that walks argv up to argc meets the null entries left behind.
#pragma once

namespace zul {

// Where the count of this argument vector lives, or null when that cannot be proven: argv and
// envp must be the loader's vectors on the initial stack (the environment right after the
// argument vector's null, the auxiliary vector right after the environment's, carrying this
// process's own entries), and the word below argv must hold argc. Call before anything
// changes the environment.
long* find_initial_argc(int argc, char** argv, char** envp) noexcept;

}  // namespace zul
