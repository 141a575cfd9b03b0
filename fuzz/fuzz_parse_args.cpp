// Random argument vectors and environment values through pm_parse_args.
//
// The input is split at NUL bytes. Byte 0 of the first field picks child mode (bit 0) and
// stepping over flags (bit 1). A later field that starts with \x01 is an environment entry:
// its next byte picks a variable the parse reads, the rest is the value. A field that starts
// with \x02 is a flag name picked by its next byte, so the fuzzer reaches every flag quickly.
// Every other field is an argument as it is.
//
// The parse never frees its copies and environment entries (by design), so leak detection is
// off for this target: ASAN_OPTIONS=detect_leaks=0 (fuzz/run.sh), since libFuzzer's own
// -detect_leaks=0 leaves the check at exit, which ends the run with status 1. The environment is
// rebuilt for every input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "owned_env.h"
#include "quiet_messages.h"
#include "settings/env_table.h"
#include "settings/parse.h"
#include "settings/version.h"
#include "zul/messages.h"
#include "zul/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "-v" alone ends the process; the harness never builds that vector, but keep it harmless.
  zul::settings::set_version_script("/bin/true");
  zul_fuzz::quiet_messages();
  return 0;
}

namespace {

const char* env_name(uint8_t pick) {
  static const char* const kExtra[] = {"MP_FENCE", "MP_NOARGLIST", "QJOBSBATCH"};
  const size_t rows = zul::settings::kEnvRows.size();
  const size_t n = rows + sizeof kExtra / sizeof kExtra[0];
  const size_t i = pick % n;
  return i < rows ? zul::settings::kEnvRows[i].name : kExtra[i - rows];
}

const char* flag_name(uint8_t pick) {
  const auto flags = zul::settings::flag_table();
  const auto& f = flags[(pick / 2) % flags.size()];
  return (pick & 1) != 0 && f.alias != nullptr ? f.alias : f.name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  fields.push_back(current);

  const uint8_t mode = fields[0].empty() ? 0 : static_cast<uint8_t>(fields[0][0]);
  clearenv();
  // The environment no longer holds the strings of the last input.
  zul_fuzz::owned_env().clear();
  if ((mode & 1) != 0) zul_fuzz::set_owned("MP_CHILD", "0");

  std::vector<std::string> args{"prog"};
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.size() >= 2 && f[0] == '\x01') {
      zul_fuzz::set_owned(env_name(static_cast<uint8_t>(f[1])), f.c_str() + 2);
    } else if (f.size() >= 2 && f[0] == '\x02') {
      args.push_back(flag_name(static_cast<uint8_t>(f[1])));
    } else {
      args.push_back(f);
    }
  }
  if (args.size() == 2 && args[1] == "-v") args.push_back("x");

  // The vector's entries are heap blocks of their exact size, so writing past one is caught.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<char*> owned(argv.begin(), argv.end() - 1);
  int argc = static_cast<int>(args.size());

  const int result = pm_parse_args(&argc, argv.data(), (mode & 2) != 0 ? 0 : 1);
  if (result < -1 || result > 1) abort();
  if (argc < 1 || argc > static_cast<int>(args.size()) || argv[static_cast<size_t>(argc)] != nullptr)
    abort();
  for (int i = 0; i < argc; ++i) {
    if (argv[static_cast<size_t>(i)] == nullptr) abort();
  }

  // Settings may point into the vector; forget them before its entries go.
  for (char** text : {&mp_tmpdir, &mp_tracedir, &mp_hostfile, &mp_tracefile, &mp_tbuffwrap,
                      &mp_euilib, &mp_euidevice, &mp_vtlibpath, &mp_savehostfile, &mp_cmdfile,
                      &mp_euilibpath, &mp_rmpoolname, &mp_coredir, &mp_profdir,
                      &mp_task_affinity, &mp_instances, &mp_devtype, &mp_qjfile,
                      &mp_save_qjfile, &mp_ionodefile}) {
    *text = nullptr;
  }
  for (char* a : owned) free(a);
  return 0;
}
