// The launcher's flags: 90 names (81 flags, 9 short aliases), each taking the argument that
// follows it. A setting flag reads its value with the rule of its environment-pass line and
// marks the setting given, so the pass leaves the variable alone.
#include <string.h>

#include "settings/env_table.h"
#include "settings/scan.h"

namespace zul::settings {

namespace {

// The lookup runs at compile time, as part of building the constexpr kFlags. The rule is copied
// from the variable's environment line, so a changed range or word list there reaches the flag
// with no edit here. The diagnostic is not inherited: a row that passes none gets a default Diag
// with message number 0.
constexpr FlagRow setting(const char* name, const char* alias, std::string_view variable,
                          Written written, Diag diag = {}, int refusal = 0) {
  const int at = env_row(variable);
  const EnvRow& line = kEnvRows[static_cast<size_t>(at)];
  // The row index is kept so that handle_flag can set p.given at the same position the environment
  // pass uses for this variable.
  return {name, alias, FlagKind::Setting, at, line.name, line.rule, written, diag, refusal};
}

// A setting flag whose "NULL" stores null although its variable's text is taken as it is.
constexpr FlagRow setting_null_word(const char* name, std::string_view variable,
                                    Diag diag = {}) {
  // With Written::Valid, a flag value of "NULL" clears the setting but leaves the variable as it
  // was, because read_text reports a null result as not valid.
  FlagRow f = setting(name, nullptr, variable, Written::Valid, diag);
  // The rule in f is a copy, so this changes the flag form and not the environment line it came
  // from.
  f.rule.null_when = NullWhen::Word;
  return f;
}

// Row -1 means there is no given marker to set, and refusal 0 means child mode accepts the flag
// like any other process.
constexpr FlagRow env_only(const char* name, const char* variable, Rule rule, Written written,
                           Diag diag) {
  return {name, nullptr, FlagKind::EnvOnly, -1, variable, rule, written, diag, 0};
}

// With Written::Valid, a good value reaches the environment as the YES or NO that read_bool
// returns, not as the word typed; a bad one leaves the variable untouched.
constexpr FlagRow env_bool(const char* name, const char* variable) {
  return env_only(name, variable, bool_rule(nullptr), Written::Valid, bad308());
}

// Written::Always passes a rejected number on as well: "-polling_interval 0" is below its minimum
// of 1 and is diagnosed, yet MP_POLLING_INTERVAL still becomes 0.
constexpr FlagRow env_int(const char* name, const char* variable, int lo) {
  return env_only(name, variable, int_rule(nullptr, lo, INT_MAX), Written::Always, bad308());
}

// One of a few words, compared without regard to case. The environment gets the upper-cased
// text when `upper`.
constexpr FlagRow env_choice(const char* name, const char* variable, std::span<const Word> w,
                             bool upper, Written written, Diag diag, bool ends = false,
                             char** store = nullptr) {
  // The three choices act at different points: `store` is filled by handle_flag after the write,
  // `upper` is applied by put_env during it, and `ends` makes read_choice stop the parse on an
  // unlisted word, before any write.
  Rule r = choice_rule(w, store);
  r.upper = upper;
  r.bad_ends_parse = ends;
  return env_only(name, variable, r, written, diag);
}

// The empty rule and diagnostic are not consulted, since handle_flag writes a Plain value itself
// before it gets as far as apply_rule.
constexpr FlagRow plain(const char* name, const char* variable) {
  return {name, nullptr, FlagKind::Plain, -1, variable, {}, Written::Always, {}, 0};
}

// The null variable name is harmless because handle_flag returns for this kind before it looks at
// env.
constexpr FlagRow ignored(const char* name) {
  return {name, nullptr, FlagKind::Ignore, -1, nullptr, {}, Written::Never, {}, 0};
}

// Choice rules test only whether a word is listed, so the numbers stay 0. The words must be in
// upper case, because the typed text is upper-cased for the comparison and the table entry is not.
constexpr Word kWaitModes[] = {{"POLL", 0}, {"YIELD", 0}, {"NOPOLL", 0}, {"SLEEP", 0}};
// Short forms need entries of their own, as a prefix does not match. The -statistics row passes
// upper as false, so "print" is accepted and goes into the environment in lower case.
constexpr Word kStatistics[] = {{"YES", 0}, {"Y", 0},     {"NO", 0},
                                {"N", 0},   {"PRINT", 0}, {"P", 0}};
constexpr Word kClockSources[] = {{"SWITCH", 0}, {"VRX", 0}, {"OS", 0}};

using W = Written;

// The Written column decides what write() does after a rule has run: Valid skips a rejected value,
// Always passes it on too, and Never leaves the variable alone. Rows with a Special rule bypass
// write(), so their functions are responsible for any change to the environment. A message number
// in last place makes the flag refused in child mode. Lookup takes the first match in table order,
// so a repeated name would hide the later row.
constexpr auto kFlags = std::to_array<FlagRow>({
    // Flags that set a setting.
    setting("-procs", nullptr, "MP_PROCS", W::Valid, err(num("0031-071")), num("0031-800")),
    setting("-tmpdir", nullptr, "MP_TMPDIR", W::Always),
    setting("-hostfile", "-hfile", "MP_HOSTFILE", W::Valid, {}, num("0031-801")),
    setting("-tracefile", "-tfile", "MP_TRACEFILE", W::Always, {}, num("0031-809")),
    setting("-tracedir", "-tdir", "MP_TRACEDIR", W::Always),
    setting("-infolevel", "-ilevel", "MP_INFOLEVEL", W::Valid, err(num("0031-076"))),
    setting("-tracelevel", "-tlevel", "MP_TRACELEVEL", W::Valid, err(num("0031-077")),
            num("0031-810")),
    setting("-retry", nullptr, "MP_RETRY", W::Never, err(num("0031-078"))),
    setting("-pmlights", nullptr, "MP_PMLIGHTS", W::Never, err(num("0031-079"))),
    setting("-usrport", nullptr, "MP_USRPORT", W::Valid, err(num("0031-080"))),
    setting("-samplefreq", "-sfreq", "MP_SAMPLEFREQ", W::Valid, err(num("0031-081"))),
    setting("-tbuffwrap", "-tbwrap", "MP_TBUFFWRAP", W::Valid, err(num("0031-083"))),
    setting("-tbuffsize", "-tbsize", "MP_TBUFFSIZE", W::Always,
            sizes(num("0031-085"), num("0031-084"))),
    setting("-ttempsize", "-ttsize", "MP_TTEMPSIZE", W::Always,
            sizes(num("0031-087"), num("0031-086"))),
    setting("-resd", nullptr, "MP_RESD", W::Valid, err(num("0031-115"))),
    setting_null_word("-euilib", "MP_EUILIB", attention(num("0031-128"), Args::None)),
    setting_null_word("-euidevice", "MP_EUIDEVICE"),
    setting("-vtlibpath", nullptr, "MP_VTLIBPATH", W::Always),
    setting("-newjob", nullptr, "MP_NEWJOB", W::Valid, err(num("0031-130")), num("0031-802")),
    setting("-pmdlog", nullptr, "MP_PMDLOG", W::Valid, err(num("0031-131")), num("0031-803")),
    setting("-savehostfile", nullptr, "MP_SAVEHOSTFILE", W::Always),
    setting("-cmdfile", nullptr, "MP_CMDFILE", W::Always),
    setting("-stdoutmode", nullptr, "MP_STDOUTMODE", W::Always, err(num("0031-133"))),
    setting("-stdinmode", nullptr, "MP_STDINMODE", W::Always, err(num("0031-134"))),
    setting("-labelio", nullptr, "MP_LABELIO", W::Valid, err(num("0031-135"))),
    setting("-euilibpath", nullptr, "MP_EUILIBPATH", W::Always),
    setting("-pgmmodel", nullptr, "MP_PGMMODEL", W::Always, err(num("0031-805"), Args::Value),
            num("0031-804")),
    setting("-retrycount", nullptr, "MP_RETRYCOUNT", W::Valid,
            err(num("0031-806"), Args::Value)),
    setting("-rmpool", nullptr, "MP_RMPOOL", W::Never),
    setting("-cpu_use", nullptr, "MP_CPU_USE", W::Valid, attention(num("0031-410"), Args::Value)),
    setting("-adapter_use", nullptr, "MP_ADAPTER_USE", W::Valid,
            attention(num("0031-411"), Args::Value)),
    setting("-pulse", nullptr, "MP_PULSE", W::Valid, err(num("0031-412"))),
    setting("-coredir", nullptr, "MP_COREDIR", W::Always),
    setting("-profdir", nullptr, "MP_PROFDIR", W::Always),
    setting("-io_errlog", nullptr, "MP_IO_ERRLOG", W::Valid, bad308()),
    setting("-io_buffer_size", nullptr, "MP_IO_BUFFER_SIZE", W::Always,
            sizes(num("0031-091"), num("0031-090"))),
    setting("-corefile_sigterm", nullptr, "MP_COREFILE_SIGTERM", W::Valid, err(num("0031-162"))),
    setting("-ack_thresh", nullptr, "MP_ACK_THRESH", W::Always, bad308()),
    setting("-udp_packet_size", nullptr, "MP_UDP_PACKET_SIZE", W::Always, bad308()),
    setting("-rexmit_buf_size", nullptr, "MP_REXMIT_BUF_SIZE", W::Always, bad308()),
    setting("-rexmit_buf_cnt", nullptr, "MP_REXMIT_BUF_CNT", W::Always, bad308()),
    setting("-nodes", nullptr, "MP_NODES", W::Never, bad308()),
    setting("-tasks_per_node", nullptr, "MP_TASKS_PER_NODE", W::Never, bad308()),
    setting("-quil_trace_level", nullptr, "MP_QUIL_TRACE_LEVEL", W::Valid, bad308()),
    setting("-qjfile", nullptr, "MP_QJFILE", W::Always),
    setting("-save_qjfile", nullptr, "MP_SAVE_QJFILE", W::Always),
    setting("-ionodefile", nullptr, "MP_IONODEFILE", W::Always),
    // Settings with structured values and the flags that end the parse.
    setting("-msg_api", nullptr, "MP_MSG_API", W::Never),
    setting("-rdma_count", nullptr, "MP_RDMA_COUNT", W::Never),
    setting("-task_affinity", nullptr, "MP_TASK_AFFINITY", W::Never),
    setting("-instances", nullptr, "MP_INSTANCES", W::Always, bad308("instances")),
    setting("-corefile_format", nullptr, "MP_COREFILE_FORMAT", W::Never),
    env_choice("-devtype", "MP_DEVTYPE", kDevTypes, true, W::Valid, bad308("MP_DEVTYPE"), true,
               &mp_devtype),
    env_choice("-mpi_stripe_flags", "MP_MPI_STRIPE_FLAGS", kStripeFlags, true, W::Always,
               bad308("MP_MPI_STRIPE_FLAGS")),
    env_choice("-quil_stripe_flags", "MP_QUIL_STRIPE_FLAGS", kStripeFlags, true, W::Always,
               bad308("MP_QUIL_STRIPE_FLAGS")),
    env_choice("-clock_source", "MP_CLOCK_SOURCE", kClockSources, true, W::Valid, bad308(),
               true),
    // Flags that only write the environment, with validation.
    env_bool("-use_bulk_xfer", "MP_USE_BULK_XFER"),
    env_bool("-use_isfifo", "MP_USE_ISFIFO"),
    env_bool("-debug_notimeout", "MP_DEBUG_NOTIMEOUT"),
    env_bool("-priority_log", "MP_PRIORITY_LOG"),
    env_bool("-priority_ntp", "MP_PRIORITY_NTP"),
    env_bool("-shared_memory", "MP_SHARED_MEMORY"),
    env_bool("-hints_filtered", "MP_HINTS_FILTERED"),
    env_bool("-single_thread", "MP_SINGLE_THREAD"),
    env_bool("-css_interrupt", "MP_CSS_INTERRUPT"),
    env_int("-intrdelay", "MP_INTRDELAY", 0),
    env_int("-polling_interval", "MP_POLLING_INTERVAL", 1),
    env_int("-retransmit_interval", "MP_RETRANSMIT_INTERVAL", 1000),
    env_choice("-wait_mode", "MP_WAIT_MODE", kWaitModes, true, W::Always,
               bad308("MP_WAIT_MODE")),
    env_choice("-statistics", "MP_STATISTICS", kStatistics, false, W::Valid, bad308()),
    // Flags that only write the environment, as typed.
    plain("-buffer_mem", "MP_BUFFER_MEM"),
    plain("-eager_limit", "MP_EAGER_LIMIT"),
    plain("-thread_stacksize", "MP_THREAD_STACKSIZE"),
    plain("-printenv", "MP_PRINTENV"),
    plain("-msg_envelope_buf", "MP_MSG_ENVELOPE_BUF"),
    plain("-cc_scratch_buf", "MP_CC_SCRATCH_BUF"),
    plain("-bulk_min_msg_size", "MP_BULK_MIN_MSG_SIZE"),
    plain("-bulk_xfer_chunk_size", "MP_BULK_XFER_CHUNK_SIZE"),
    plain("-bulk_xfer_recv_conn", "MP_BULK_XFER_RECV_CONN"),
    // Flags that are consumed and ignored.
    ignored("-use_flow_control"),
    ignored("-shm_cc"),
});

constexpr size_t name_count() {
  size_t n = 0;
  for (const FlagRow& f : kFlags) n += f.alias != nullptr ? 2 : 1;
  return n;
}
// The 81 rows plus one extra name for each of the 9 aliased rows give 90. Adding or removing a
// flag or alias stops the build until these totals are updated.
static_assert(kFlags.size() == 81 && name_count() == 90);

// Writes the flag's variable when its table line says so; returns the text written, or null.
char* write(const FlagRow& f, const Outcome& o) {
  // The text comes from the outcome and not from the argument, which is how a normalised value
  // such as YES gets into the environment.
  if (f.written == Written::Always || (f.written == Written::Valid && o.valid))
    return put_env(f.env, o.text, f.rule.upper);
  return nullptr;
}

}  // namespace

std::span<const FlagRow> flag_table() { return kFlags; }

// Matching is exact and case-sensitive, with no abbreviations. An alias yields the same row as the
// long name, so "-hfile" is diagnosed as "-hostfile". The pointer refers to the static table and
// stays valid.
const FlagRow* find_flag(const char* arg) {
  for (const FlagRow& f : kFlags) {
    if (strcmp(arg, f.name) == 0 || (f.alias != nullptr && strcmp(arg, f.alias) == 0)) return &f;
  }
  return nullptr;
}

// The checks run in a fixed order: ignored, missing value, child refusal, plain, then the rule. A
// false return normally leaves the scan past the value; a true return from a rule leaves the value
// in the vector, where pm_parse_args still counts it.
bool handle_flag(Parse& p, Scan& s, const FlagRow& f) {
  if (f.kind == FlagKind::Ignore) {
    // A trailing ignored flag has nothing to consume, and that is not an error.
    if (s.more()) s.take();
    return false;
  }
  // Only the end of the vector counts as a missing value. An entry that begins with a dash is
  // taken as the value, so "-procs -labelio" reads "-labelio" as the argument of -procs.
  if (!s.more()) {
    say(ZUL_SEV_ERROR, num("0031-082"), f.name, nullptr);
    ++p.errors;
    return false;
  }
  char* value = s.at();
  // A refused flag still consumes its value, or the scan would next examine that value as an entry
  // of its own. The given marker stays clear and the error count is unchanged.
  if (p.child && f.refusal != 0) {
    say(ZUL_SEV_ATTENTION, f.refusal, value, nullptr);
    s.take();
    return false;
  }
  if (f.kind == FlagKind::Plain) {
    put_env(f.env, value, false);
    s.take();
    return false;
  }
  // The function receives the scan and must take the value itself, since the shared take() below
  // is in the other branch. On false, the setting is still marked given.
  if (f.rule.kind == Kind::Special) {
    if (f.rule.flag_fn(p, s, f)) return true;
  } else {
    const Outcome o = apply_rule(p, Form::Flag, f.rule, f.diag, f.name, value);
    // Leaving here skips the write, even for a Written::Always row, and also the given marker.
    if (o.end) return true;
    // The write has to come before the store below, which keeps the pointer it returns. A Choice
    // row with a tvar therefore cannot use Written::Never: write() would return null and a good
    // value would clear the setting.
    char* written = write(f, o);
    // A choice kept in a setting (the device type) is the upper-cased text just written,
    // which lasts as long as the process.
    if (f.rule.kind == Kind::Choice && f.rule.tvar != nullptr && o.valid) *f.rule.tvar = written;
    s.take();
  }
  // The marker is set after a rejected value too, so the environment pass does not fall back to
  // the variable for a row read only when its flag was not given. Rows with -1 have no marker to
  // index.
  if (f.row >= 0) p.given[f.row] = true;
  return false;
}

}  // namespace zul::settings
