// Whether a program is an Open MPI program, which starts through PMIx: seen from the shared
// libraries its ELF file names as needed. zul serves PMIx only to such jobs (unless --mpi says
// otherwise), so plain and MPICH jobs never pay for a PMIx server.
#pragma once

#include <string>
#include <vector>

namespace zul::launcher {

// The DT_NEEDED names of the ELF file at path (32- or 64-bit, either byte order of this
// machine's); false when it is no dynamic ELF file that can be read.
bool needed_libraries(const std::string& path, std::vector<std::string>& out);

// Whether a needed library is one of Open MPI's or the PMIx client's.
bool is_pmix_library(const std::string& name);

// The program as execvp would find it through path_env (PATH's value); "" when it is not found.
std::string find_program(const std::string& program, const char* path_env);

// Whether any of the job's command lines runs a program that needs PMIx.
bool wants_pmix(const std::vector<std::vector<std::string>>& lines);

}  // namespace zul::launcher
