// The environment pass: one line per setting, in the order the pass reads them. The flag
// table refers to these lines by variable name for a setting's rule and its given marker.
#pragma once

#include <limits.h>

#include <array>

#include "settings/parse.h"
#include "settings/structured.h"
#include "zul/settings.h"

namespace zul::settings {

// --- builders that keep the table lines short ------------------------------------------------

constexpr Rule int_rule(int* v, int lo, int hi, int* marker = nullptr) {
  // v may be null, as in the MP_TIMEOUT line: apply_default tests the pointer before it writes, so
  // such a line has no variable to set.
  Rule r;
  r.kind = Kind::Int;
  r.ivar = v;
  r.lo = lo;
  r.hi = hi;
  // Only the rule knows the marker. apply_default does not touch it, so when MP_PROCS is absent
  // mp_procs becomes 1 and procs_set stays as it was.
  r.marker = marker;
  return r;
}
// A rule with a word has two targets, and apply_default serves them separately: set_int for the
// number, set_text for the word. A default for such a line must set both flags, as the
// MP_TBUFFWRAP line does by adding set_int to to_text(kNo); otherwise one of the two keeps its old
// value.
constexpr Rule bool_rule(int* v, char** word = nullptr) {
  Rule r;
  r.kind = Kind::Bool;
  r.ivar = v;
  r.tvar = word;
  return r;
}
constexpr Rule text_rule(char** v, NullWhen n = NullWhen::Never, int* marker = nullptr,
                         std::span<const Word> expected = {}) {
  Rule r;
  r.kind = Kind::Text;
  r.tvar = v;
  r.null_when = n;
  r.marker = marker;
  // The span refers to the words without owning them, so a list must have static storage like the
  // arrays below.
  r.words = expected;
  return r;
}
constexpr Rule keyword_rule(int* v, std::span<const Word> w, bool fallback_int) {
  Rule r;
  r.kind = Kind::Keyword;
  r.ivar = v;
  r.words = w;
  r.fallback_int = fallback_int;
  // The range is stored whatever fallback_int says. It starts at 0, apart from the negative values
  // of the stdout and stdin mode words, so a task number cannot be mistaken for a mode: 3 is a
  // task, -3 is UNORDERED. Defaults are stored without a range check, which is why to_int(-3)
  // works for MP_STDOUTMODE.
  r.lo = 0;
  r.hi = INT_MAX;
  return r;
}
constexpr Rule letter_rule(int* v, std::span<const Word> w) {
  Rule r;
  r.kind = Kind::Letter;
  r.ivar = v;
  r.words = w;
  return r;
}
constexpr Rule size_rule(int* v, char l1, char l2) {
  Rule r;
  r.kind = Kind::Size;
  r.ivar = v;
  r.l1 = l1;
  r.l2 = l2;
  return r;
}
// Without a store the rule names no variable at all, as for the two stripe flag lines; such a line
// can only pair with a default that writes no variable.
constexpr Rule choice_rule(std::span<const Word> w, char** store = nullptr) {
  Rule r;
  r.kind = Kind::Choice;
  r.words = w;
  r.tvar = store;
  return r;
}
// The function may work without an int target: MP_INSTANCES passes none and therefore uses keep().
constexpr Rule value_rule(ValueFn f, int* v = nullptr) {
  Rule r;
  r.kind = Kind::Value;
  r.value_fn = f;
  r.ivar = v;
  return r;
}
// environment_pass calls e without a null test, so every special line needs one; f may be null, as
// for QJOBSBATCH. e also gets control when the variable is absent, with a null value, and must
// deal with that itself, since the pass applies neither the line's default nor its rule. When e
// returns true the whole pass stops and returns false, and the lines after it are not read.
constexpr Rule special_rule(EnvFn e, FlagFn f = nullptr) {
  Rule r;
  r.kind = Kind::Special;
  r.env_fn = e;
  r.flag_fn = f;
  return r;
}

constexpr Diag err(int n, Args a = Args::None, const char* label = nullptr) {
  Diag d;
  d.num = n;
  d.args = a;
  d.label = label;
  return d;
}
constexpr Diag bad308(const char* label = nullptr) {
  return err(num("0031-308"), Args::LabelValue, label);
}
// Unlike err, this replaces the severity and clears counted, for settings whose bad value calls
// for an attention message only.
constexpr Diag attention(int n, Args a) {
  Diag d;
  d.num = n;
  d.args = a;
  d.severity = ZUL_SEV_ATTENTION;
  d.counted = false;
  return d;
}
// The scan number comes first, then the range number. In the table the scan number is the higher
// of the two, 0031-102 before 0031-101, so the arguments are easily swapped.
constexpr Diag sizes(int scan, int range, Args a = Args::None) {
  Diag d = err(scan, a);
  d.num2 = range;
  return d;
}

// With neither flag set and no env text, apply_default does nothing, and the setting keeps the
// value it had before the pass.
constexpr Default keep() { return {}; }
// v goes to the variable and env, if given, to pm_putenv under the line's name. Nothing derives
// one from the other, so they must be kept in step by hand: 1 with "1" for MP_PROCS, 1 with "SPMD"
// for MP_PGMMODEL.
constexpr Default to_int(int v, const char* env = nullptr) {
  Default d;
  d.set_int = true;
  d.ival = v;
  d.env = env;
  return d;
}
// The setting receives the pointer t itself, not a copy, so t must last as long as the setting and
// must not be freed through it.
constexpr Default to_text(char* t, const char* env = nullptr) {
  Default d;
  d.set_text = true;
  d.tval = t;
  d.env = env;
  return d;
}
// Not the same as keep(): set_text is true, so an absent variable overwrites an earlier pointer
// with null.
constexpr Default to_null() { return to_text(nullptr); }
// Changes the environment alone. With MP_PRIORITY_LOG absent, "YES" goes to pm_putenv while
// mp_priority_log is left as it stands.
constexpr Default write_only(const char* env) {
  Default d;
  d.env = env;
  return d;
}

// Leaves out the last two members, empty_is_unset and preset; the lines that need one of them,
// MP_PMLIGHTS and MP_RESD, are written as plain braces.
constexpr EnvRow row(const char* name, Read read, Rule rule, Default unset, Diag diag = {}) {
  return {name, read, rule, unset, diag};
}

// --- words and default texts ------------------------------------------------------------------

inline constexpr Word kStdoutModes[] = {{"ORDERED", -2}, {"UNORDERED", -3}};
inline constexpr Word kStdinModes[] = {{"ALL", -1}, {"NONE", -9}};
inline constexpr Word kPgmModels[] = {{"SPMD", 1}, {"MPMD", 0}};
// Neither this list nor the next uses 0, the default of both settings, so an unset variable stays
// distinct from each letter.
inline constexpr Word kCpuUse[] = {{"U", 4}, {"M", 8}};
inline constexpr Word kAdapterUse[] = {{"S", 2}, {"D", 1}};
// The zeros here and in the next two lists carry no meaning: the rules that take these lists have
// no int target.
inline constexpr Word kEuiLibs[] = {{"ip", 0}, {"us", 0}};
inline constexpr Word kDevTypes[] = {{"KMUX", 0}, {"IB", 0}, {"HPCE", 0}};
inline constexpr Word kStripeFlags[] = {{"MSG", 0}, {"MSG_FAILOVER", 0}, {"FAILOVER", 0},
                                        {"NONE", 0}};

// Defaults are pointed to by char* settings, so they live in writable storage.
inline constinit char kHostList[] = "./host.list";
inline constinit char kNo[] = "NO";
inline constinit char kIp[] = "ip";
// The MP_EUIDEVICE line repeats this text as its env argument; change both together.
inline constinit char kEn0[] = "en0";
inline constinit char kEmpty[] = "";
inline constinit char kCoredir[] = "coredir";
// pm_make_profdir falls back on the same text when mp_profdir is still null, so the two must
// agree.
inline constinit char kProfdir[] = "profdir";

// --- the pass ---------------------------------------------------------------------------------

using enum Read;

// A line's position is also its index in Parse::given. With preset, MP_PMLIGHTS is set to 0 even
// when the variable exists, before its rule runs; with empty_is_unset, an empty MP_RESD gets -1
// just like an absent one.
inline constexpr auto kEnvRows = std::to_array<EnvRow>({
    row("MP_PROCS", Flag, int_rule(&mp_procs, 1, INT_MAX, &procs_set), to_int(1, "1"),
        err(num("0031-092"))),
    row("MP_TMPDIR", Flag, text_rule(&mp_tmpdir), to_null()),
    row("MP_TRACEDIR", Flag, text_rule(&mp_tracedir), to_null()),
    row("MP_HOSTFILE", FlagChild, text_rule(&mp_hostfile, NullWhen::WordOrEmpty),
        to_text(kHostList)),
    row("MP_TRACEFILE", Flag, text_rule(&mp_tracefile), to_null()),
    row("MP_INFOLEVEL", Flag, int_rule(&mp_infolevel, 0, 9), to_int(1), err(num("0031-093"))),
    row("MP_QUIL_TRACE_LEVEL", Flag, int_rule(&mp_quil_trace_level, 0, 6), to_int(0), bad308()),
    row("MP_TRACELEVEL", Flag, int_rule(&mp_tracelevel, 0, 0), to_int(0), err(num("0031-094"))),
    row("MP_RETRY", FlagChild, value_rule(retry_value, &mp_retry), to_int(0),
        err(num("0031-095"))),
    {"MP_PMLIGHTS", Flag, int_rule(&mp_pmlights, 0, INT_MAX), to_int(0), err(num("0031-096")),
     false, /*preset=*/true},
    row("MP_USRPORT", FlagChild, int_rule(&mp_usrport, 1, 32766), to_int(9999),
        err(num("0031-097"))),
    row("MP_SAMPLEFREQ", Flag, int_rule(&mp_samplefreq, 0, INT_MAX), to_int(10),
        err(num("0031-098"))),
    row("MP_TBUFFWRAP", Flag, bool_rule(&mp_twrap, &mp_tbuffwrap),
        [] { Default d = to_text(kNo); d.set_int = true; return d; }(), err(num("0031-100"))),
    row("MP_IO_BUFFER_SIZE", Flag, value_rule(io_buffer_value, &mp_io_buffer_size), to_int(0),
        sizes(num("0031-102"), num("0031-101"), Args::Label)),
    row("MP_IO_ERRLOG", Flag, bool_rule(&mp_io_errlog), to_int(0), err(num("0031-132"))),
    row("MP_TBUFFSIZE", Flag, size_rule(&mp_tbuffsize, 'K', 'M'), to_int(1048576),
        sizes(num("0031-102"), num("0031-101"), Args::Label)),
    row("MP_TTEMPSIZE", Flag, size_rule(&mp_ttempsize, 'M', 'G'), to_int(10485760),
        sizes(num("0031-104"), num("0031-103"))),
    {"MP_RESD", FlagChild, bool_rule(&mp_resd), to_int(-1), err(num("0031-116")),
     /*empty_is_unset=*/true},
    row("QJOBSBATCH", NotChild, special_rule(batch_env), keep()),
    row("MP_EUILIB", Flag, text_rule(&mp_euilib, NullWhen::Never, &euilib_set, kEuiLibs),
        to_text(kIp), attention(num("0031-128"), Args::None)),
    row("MP_EUIDEVICE", Flag, text_rule(&mp_euidevice, NullWhen::Never, &euidevice_set),
        to_text(kEn0, "en0")),
    row("MP_VTLIBPATH", Flag, text_rule(&mp_vtlibpath), to_null()),
    row("MP_NEWJOB", FlagChild, bool_rule(&mp_newjob), to_int(0), err(num("0031-130"))),
    row("MP_PMDLOG", FlagChild, bool_rule(&mp_pmdlog), to_int(0), err(num("0031-131"))),
    row("MP_SAVEHOSTFILE", FlagChild, text_rule(&mp_savehostfile), to_null()),
    row("MP_CMDFILE", FlagChild, text_rule(&mp_cmdfile), to_null()),
    row("MP_STDOUTMODE", Flag, keyword_rule(&mp_stdoutmode, kStdoutModes, true), to_int(-3),
        err(num("0031-133"))),
    row("MP_STDINMODE", Flag, keyword_rule(&mp_stdinmode, kStdinModes, true), to_int(-1),
        err(num("0031-134"))),
    row("MP_LABELIO", FlagChild, bool_rule(&mp_labelio), to_int(0), err(num("0031-135"))),
    row("MP_EUILIBPATH", FlagChild, text_rule(&mp_euilibpath), to_text(kEmpty)),
    row("MP_PGMMODEL", FlagChild, keyword_rule(&mp_pgmmodel, kPgmModels, false),
        to_int(1, "SPMD"), err(num("0031-805"), Args::Value)),
    row("MP_RETRYCOUNT", FlagChild, int_rule(&mp_retrycount, 0, INT_MAX), to_int(0),
        err(num("0031-806"), Args::Value)),
    row("MP_RMPOOL", FlagChild, text_rule(&mp_rmpoolname), to_null()),
    row("MP_CPU_USE", FlagChild, letter_rule(&mp_cpu_use, kCpuUse), to_int(0),
        attention(num("0031-410"), Args::Value)),
    row("MP_ADAPTER_USE", FlagChild, letter_rule(&mp_adapter_use, kAdapterUse), to_int(0),
        attention(num("0031-411"), Args::Value)),
    row("MP_PULSE", Flag, int_rule(&mp_pulse, 0, INT_MAX), to_int(600), err(num("0031-412"))),
    row("MP_COREDIR", Flag, text_rule(&mp_coredir), to_text(kCoredir)),
    row("MP_PROFDIR", Flag, text_rule(&mp_profdir), to_text(kProfdir)),
    row("MP_TASK_AFFINITY", FlagChild, special_rule(task_affinity_env, task_affinity_flag),
        keep()),
    row("MP_MSG_API", FlagChild, special_rule(msg_api_env, msg_api_flag), keep()),
    row("MP_INSTANCES", Flag, value_rule(instances_value), keep(), bad308()),
    row("MP_DEVTYPE", Always, choice_rule(kDevTypes, &mp_devtype), keep(),
        err(num("0031-816"), Args::Value)),
    row("MP_MPI_STRIPE_FLAGS", Always, choice_rule(kStripeFlags), keep(),
        err(num("0031-817"), Args::Value)),
    row("MP_QUIL_STRIPE_FLAGS", Always, choice_rule(kStripeFlags), keep(),
        err(num("0031-830"), Args::Value)),
    row("MP_ACK_THRESH", Flag, int_rule(&mp_ack_thresh, 1, INT_MAX), keep(), bad308()),
    row("MP_UDP_PACKET_SIZE", Flag, int_rule(&mp_udp_packet_size, 1, INT_MAX), keep(),
        bad308()),
    row("MP_REXMIT_BUF_SIZE", Flag, int_rule(&mp_rexmit_buf_size, 1, INT_MAX), keep(),
        bad308()),
    row("MP_REXMIT_BUF_CNT", Flag, int_rule(&mp_rexmit_buf_cnt, 1, INT_MAX), keep(), bad308()),
    row("MP_USE_BULK_XFER", Always, bool_rule(&mp_use_bulk_xfer), to_int(0), bad308()),
    row("MP_PRIORITY_LOG", Always, bool_rule(&mp_priority_log), write_only("YES"), bad308()),
    row("MP_PRIORITY_NTP", Always, bool_rule(&mp_priority_ntp), write_only("NO"), bad308()),
    row("MP_RDMA_COUNT", Flag, special_rule(rdma_count_env, rdma_count_flag), keep()),
    row("MP_USE_ISFIFO", Always, bool_rule(&mp_use_isfifo), to_int(0), bad308()),
    row("MP_DEBUG_NOTIMEOUT", Always, bool_rule(&mp_debug_notimeout), to_int(0), bad308()),
    row("MP_NODES", Flag, int_rule(&mp_nodes, 1, INT_MAX), keep(), bad308()),
    row("MP_TASKS_PER_NODE", Flag, int_rule(&mp_tasks_per_node, 1, INT_MAX), keep(), bad308()),
    row("MP_QJFILE", Flag, text_rule(&mp_qjfile), to_null()),
    row("MP_SAVE_QJFILE", Flag, text_rule(&mp_save_qjfile), to_null()),
    row("MP_IONODEFILE", Flag, text_rule(&mp_ionodefile), to_null()),
    row("MP_COREFILE_FORMAT", Always, special_rule(corefile_format_env, corefile_format_flag),
        keep()),
    row("MP_TIMEOUT", Always, int_rule(nullptr, 1, INT_MAX), keep(), bad308()),
    row("MP_COREFILE_SIGTERM", Flag, bool_rule(&mp_corefile_sigterm), to_int(0),
        err(num("0031-162"))),
});

// 61 settings and the batch rule behind MP_RESD.
static_assert(kEnvRows.size() == 62);
// The pass indexes Parse::given by line number, so a longer table needs a larger kMaxRows.
static_assert(kEnvRows.size() <= static_cast<size_t>(kMaxRows));

// The line of the pass that reads `name`; a name not in the pass does not compile.
int no_such_environment_row();
// The result is the index that Parse::given uses: "MP_PROCS" gives 0, "MP_HOSTFILE" 3. The first
// match wins, so a name listed twice would always lead to its earlier line.
constexpr int env_row(std::string_view name) {
  for (size_t i = 0; i < kEnvRows.size(); ++i) {
    if (name == kEnvRows[i].name) return static_cast<int>(i);
  }
  // The function is not constexpr, so reaching this call ends constant evaluation with an error.
  // That holds only where the result is required as a constant.
  return no_such_environment_row();
}

}  // namespace zul::settings
