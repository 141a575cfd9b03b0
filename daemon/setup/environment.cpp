#include "setup/environment.h"

#include <utility>

#include "setup/task_descriptors.h"

namespace zul::zuld {

std::vector<std::string> task_environment(const Daemon& d, const Task& t, bool with_pmi) {
  std::vector<std::string> env = d.env;
  const std::pair<const char*, int> vars[] = {
      {"MP_CHILD", t.number},          {"MP_PIPE_IN", kPipeIn},
      {"MP_PIPE_OUT", kPipeOut},       {"MP_STDIN_DESC", kStdinCopy},
      {"MP_STDOUT_DESC", kStdoutCopy}, {"MP_STDERR_DESC", kStderrCopy},
  };
  for (const auto& [name, value] : vars) env.push_back(std::string(name) + "=" + std::to_string(value));
  if (with_pmi) add_pmi_environment(d, t, kPmiFd, env);
  add_topology_environment(d, env);
  add_pmix_environment(t, env);
  return env;
}

const char* search_path(const std::vector<std::string>& env) {
  for (const std::string& e : env)
    if (e.starts_with("PATH=")) return e.c_str() + 5;
  return "/bin:/usr/bin";
}

}  // namespace zul::zuld
