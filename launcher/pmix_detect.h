// Whether a program is an Open MPI program, which starts through PMIx: seen from the shared
// libraries its ELF file names as needed. zul serves PMIx only to such jobs (unless --mpi says
// otherwise), so plain and MPICH jobs never pay for a PMIx server.
#pragma once

#include <string>
#include <vector>

namespace zul::launcher {

// Whether a needed library is one of Open MPI's or the PMIx client's.
bool is_pmix_library(const std::string& name);

// Whether any of the job's command lines runs a program that needs PMIx.
bool wants_pmix(const std::vector<std::vector<std::string>>& lines);

}  // namespace zul::launcher
