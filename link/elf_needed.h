// The shared libraries a program names itself (its ELF DT_NEEDED entries), read from the
// file without loading it: a cheap look at what a job's programs use — zul's at whether they
// start through PMIx, zuld's at whether they use hwloc.
#pragma once

#include <string>
#include <vector>

namespace zul::link {

// The libraries program `path` needs directly; empty for a file that is no dynamically linked
// ELF program of either class (a script, a static program, one that cannot be read).
std::vector<std::string> needed_libraries(const std::string& path);

// Where a program named argv0 is found: argv0 itself when it holds a "/", else the first
// executable file of that name in the directories of `path` (PATH's value; /bin:/usr/bin
// when it is null, as execvp takes it); "" for none.
std::string program_file(const std::string& argv0, const char* path);

}  // namespace zul::link
