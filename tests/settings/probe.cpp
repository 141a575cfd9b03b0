// Runs pm_parse_args once on this program's own arguments and environment and prints what it
// left behind, one fact per line:
//   result=N  argc=N  arg[i]=text  tail=ok|bad (argv[argc] and the places behind it are null)
//   <variable>=value       every settings variable (texts as typed, <null> for null)
//   env NAME=value         every environment entry that is new or changed by the parse
// Numbered diagnostics go to standard error. Switches (removed from the environment first):
//   ZUL_PROBE_KEEP=1       remove = 0: step over flags instead of removing them
//   ZUL_PROBE_VERSION=path the version script to run for "-v"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>

#include "settings/version.h"
#include "zul/messages.h"
#include "zul/settings.h"

extern char** environ;

namespace {

struct IntVar {
  const char* name;
  int* v;
};
struct TextVar {
  const char* name;
  char** v;
};

#define INT_VAR(n) IntVar{#n, &n}
#define TEXT_VAR(n) TextVar{#n, &n}

const IntVar kInts[] = {
    INT_VAR(mp_procs), INT_VAR(procs_set), INT_VAR(mp_infolevel), INT_VAR(mp_quil_trace_level),
    INT_VAR(mp_tracelevel), INT_VAR(mp_retry), INT_VAR(retry_wait), INT_VAR(mp_pmlights),
    INT_VAR(mp_usrport), INT_VAR(mp_samplefreq), INT_VAR(mp_twrap), INT_VAR(mp_io_buffer_size),
    INT_VAR(letter), INT_VAR(mp_io_errlog), INT_VAR(mp_tbuffsize), INT_VAR(mp_ttempsize),
    INT_VAR(mp_resd), INT_VAR(mp_batch), INT_VAR(euilib_set), INT_VAR(euidevice_set),
    INT_VAR(mp_newjob), INT_VAR(mp_pmdlog), INT_VAR(mp_stdoutmode), INT_VAR(mp_stdinmode),
    INT_VAR(mp_labelio), INT_VAR(mp_pgmmodel), INT_VAR(mp_retrycount), INT_VAR(mp_cpu_use),
    INT_VAR(mp_adapter_use), INT_VAR(mp_pulse), INT_VAR(mp_mcm_list_used), INT_VAR(mp_msg_api),
    INT_VAR(msg_api_set), INT_VAR(instances_set), INT_VAR(mp_ack_thresh),
    INT_VAR(mp_udp_packet_size), INT_VAR(mp_rexmit_buf_size), INT_VAR(mp_rexmit_buf_cnt),
    INT_VAR(mp_use_bulk_xfer), INT_VAR(mp_priority_log), INT_VAR(mp_priority_ntp),
    INT_VAR(mp_rdma_count_mpi), INT_VAR(mp_rdma_count_quil), INT_VAR(mp_use_isfifo),
    INT_VAR(mp_debug_notimeout), INT_VAR(mp_nodes), INT_VAR(mp_tasks_per_node),
    INT_VAR(mp_corefile_sigterm), INT_VAR(mp_noarglist), INT_VAR(mp_fence), INT_VAR(mp_rmpool),
    INT_VAR(mp_rmlib), INT_VAR(mp_bulk_min_msg_size), INT_VAR(mp_thread_stacksize),
    INT_VAR(mp_devnum), INT_VAR(mp_euidevelop), INT_VAR(mp_restart_tag),
};

const TextVar kTexts[] = {
    TEXT_VAR(mp_tmpdir), TEXT_VAR(mp_tracedir), TEXT_VAR(mp_hostfile), TEXT_VAR(mp_tracefile),
    TEXT_VAR(mp_tbuffwrap), TEXT_VAR(mp_euilib), TEXT_VAR(mp_euidevice), TEXT_VAR(mp_vtlibpath),
    TEXT_VAR(mp_savehostfile), TEXT_VAR(mp_cmdfile), TEXT_VAR(mp_euilibpath),
    TEXT_VAR(mp_rmpoolname), TEXT_VAR(mp_coredir), TEXT_VAR(mp_profdir),
    TEXT_VAR(mp_task_affinity), TEXT_VAR(mp_instances), TEXT_VAR(mp_devtype), TEXT_VAR(mp_qjfile),
    TEXT_VAR(mp_save_qjfile), TEXT_VAR(mp_ionodefile), TEXT_VAR(mp_corefile_format),
};

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq == nullptr) continue;
    env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = getenv("ZUL_PROBE_KEEP") != nullptr;
  unsetenv("ZUL_PROBE_KEEP");
  static std::string version;
  if (const char* v = getenv("ZUL_PROBE_VERSION")) {
    version = v;
    zul::settings::set_version_script(version.c_str());
    unsetenv("ZUL_PROBE_VERSION");
  }

  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageLevel_noX(0);
  const auto before = environment();
  const int original = argc;

  const int result = pm_parse_args(&argc, argv, keep ? 0 : 1);
  fflush(stderr);

  printf("result=%d\nargc=%d\n", result, argc);
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) printf("arg[%d]=%s\n", i, argv[i]);
  bool tail = argc >= 0 && argc <= original;
  for (int i = std::max(argc, 0); tail && i <= original; ++i) tail = argv[i] == nullptr;
  printf("tail=%s\n", tail ? "ok" : "bad");
  for (const IntVar& v : kInts) printf("%s=%d\n", v.name, *v.v);
  for (const TextVar& v : kTexts) printf("%s=%s\n", v.name, *v.v != nullptr ? *v.v : "<null>");
  printf("cp_save=%.79s\n", cp_save);
  for (const auto& [name, value] : environment()) {
    const auto was = before.find(name);
    if (was == before.end() || was->second != value) printf("env %s=%s\n", name.c_str(), value.c_str());
  }
  return 0;
}
