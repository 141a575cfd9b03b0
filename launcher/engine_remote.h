// The remote engines and the command lines they run, which the tests check.
#pragma once

#include <string>
#include <vector>

#include "engine.h"

namespace zul::launcher {

extern const Engine kSshEngine;
extern const Engine kSlurmEngine;

// The remote shell's command line for zuld on host: ZUL_RSH's words (empty: "ssh"), the
// options that keep the link binary and quick to fail, then the host and the quoted path.
std::vector<std::string> ssh_command(const std::string& rsh, const std::string& zuld_path,
                                     const std::string& host);
// srun's command line for a one-task step running zuld on host.
std::vector<std::string> slurm_command(const std::string& zuld_path, const std::string& host);

}  // namespace zul::launcher
