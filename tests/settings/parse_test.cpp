// pm_parse_args as a whole, each case in a fresh probe process: an environment, an argument
// vector and the child-mode switch in; every setting, the vector, the environment written and
// the diagnostics out.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe_harness.h"

namespace {

using Ids = std::vector<std::string>;
using Lines = std::vector<std::string>;

// One row of the Parse tables, also built on the fly by ParseSizes. It is an aggregate filled in
// field order, so a new field belongs at the end with a default, as keep has; placed anywhere else
// it would shift the values of every existing row.
struct Case {
  // Becomes the last part of the gtest name through case_name, so in a table it must be unique and
  // made of letters and digits. check() does not print it, which is why ParseSizes can reuse
  // "environment" and "flag".
  const char* name;
  // "NAME=value" entries, in an order that matters: the rows with two MP_PROCS entries expect the
  // first one to win. An entry may lack the "=", as the bare "MP_PROCS" in
  // NamesThatShareABeginningAreDifferent does, and then counts as no setting.
  Lines env;
  // The arguments after the program name. The program name still counts in the expectations, so an
  // empty list gives argc=1 and the first string here is arg[1].
  Lines args;
  // Decides which variables are read and which flags are refused: MP_USRPORT=40000 is stored and
  // reported outside child mode, and ignored without a diagnostic inside it.
  bool child;
  // A row names just the settings it is about. The value "<unwritten>" after an env key expects
  // that the parse wrote no such entry, and "<null>" is a different expectation from an empty
  // value.
  Lines expect;  // "key=value" lines of the probe; "env NAME=value" for written entries
  // Compared as a whole list, so an empty one asserts that nothing was reported, and an id
  // reported twice must stand twice, as 0031-308 does in TaskAffinityFlagBadItemNamesItsEntry.
  Ids ids;       // the diagnostics, in order
  // Leaves recognised flags in the vector while still applying them: "-procs 2 x" ends with argc=4
  // and mp_procs=2, where without it argc would drop to 2. It has a default so that the many rows
  // without it can stop at ids.
  bool keep = false;
};

// The value several integer settings, such as mp_nodes and the two RDMA counts, show when nothing
// has set them. It must stay above the tables: they build strings from it during static
// initialisation, which runs in order of definition within a file.
const std::string kMin = std::to_string(INT_MIN);

// Every setting after a parse with no MP_ variables and no flags, outside child mode.
Lines defaults() {
  // The baseline that the other two lists are derived from. Text settings show either "<null>" or
  // a string, and mp_euilibpath is expected to be an empty string here, not null. The sizes are in
  // bytes: 1048576 is 1 MiB and 10485760 is 10 MiB. A setting added to the probe needs its line
  // here before the default tests can check it.
  return {"result=0", "argc=1", "tail=ok",
          "mp_procs=1", "procs_set=0", "mp_infolevel=1", "mp_quil_trace_level=0",
          "mp_tracelevel=0", "mp_retry=0", "retry_wait=0", "mp_pmlights=0", "mp_usrport=9999",
          "mp_samplefreq=10", "mp_twrap=0", "mp_io_buffer_size=0", "letter=0",
          "mp_io_errlog=0", "mp_tbuffsize=1048576", "mp_ttempsize=10485760", "mp_resd=-1",
          "mp_batch=0", "euilib_set=0", "euidevice_set=0", "mp_newjob=0", "mp_pmdlog=0",
          "mp_stdoutmode=-3", "mp_stdinmode=-1", "mp_labelio=0", "mp_pgmmodel=1",
          "mp_retrycount=0", "mp_cpu_use=0", "mp_adapter_use=0", "mp_pulse=600",
          "mp_mcm_list_used=" + kMin, "mp_msg_api=1", "msg_api_set=0", "instances_set=0",
          "mp_ack_thresh=0", "mp_udp_packet_size=0", "mp_rexmit_buf_size=0",
          "mp_rexmit_buf_cnt=0", "mp_use_bulk_xfer=0", "mp_priority_log=0",
          "mp_priority_ntp=0", "mp_rdma_count_mpi=" + kMin, "mp_rdma_count_quil=" + kMin,
          "mp_use_isfifo=0", "mp_debug_notimeout=0", "mp_nodes=" + kMin,
          "mp_tasks_per_node=" + kMin, "mp_corefile_sigterm=0", "mp_noarglist=0", "mp_fence=0",
          "mp_rmpool=" + kMin, "mp_rmlib=0", "mp_bulk_min_msg_size=0", "mp_thread_stacksize=0",
          "mp_devnum=0", "mp_euidevelop=0", "mp_restart_tag=0",
          "mp_tmpdir=<null>", "mp_tracedir=<null>", "mp_hostfile=./host.list",
          "mp_tracefile=<null>", "mp_tbuffwrap=NO", "mp_euilib=ip", "mp_euidevice=en0",
          "mp_vtlibpath=<null>", "mp_savehostfile=<null>", "mp_cmdfile=<null>",
          "mp_euilibpath=", "mp_rmpoolname=<null>", "mp_coredir=coredir",
          "mp_profdir=profdir", "mp_task_affinity=<null>", "mp_instances=<null>",
          "mp_devtype=<null>", "mp_qjfile=<null>", "mp_save_qjfile=<null>",
          "mp_ionodefile=<null>", "mp_corefile_format=<null>", "cp_save="};
}

// Replaces the lines of `base` whose keys `changes` names.
Lines with(Lines base, const Lines& changes) {
  // Works on a copy of the list, since base is taken by value, and keeps the order of the lines it
  // replaces.
  for (const std::string& c : changes) {
    // The key ends at the first "=", so a value may hold further ones. For a written entry the key
    // includes the prefix, as in "env MP_PROCS". A line without "=" is its own key, because substr
    // then takes the whole string.
    const std::string key = c.substr(0, c.find('='));
    bool found = false;
    for (std::string& b : base) {
      // Whole keys are compared, so a change to mp_retry leaves mp_retrycount alone. There is no
      // break, so if a key stood twice in the list both lines would change.
      if (b.substr(0, b.find('=')) == key) {
        b = c;
        found = true;
      }
    }
    // A key the base lacks is added, not dropped: "arg[1]=eth" on top of the defaults becomes a
    // new expectation, while "result=1" replaces "result=0".
    if (!found) base.push_back(c);
  }
  // Returned by value, so calls can be nested and the caller's list is never touched.
  return base;
}

// Child mode skips the rows that only the launcher reads.
Lines child_defaults() {
  // Four of these lines really differ from the defaults: mp_usrport, mp_pgmmodel, mp_euilibpath
  // and mp_msg_api. The zeros for mp_retry, mp_cpu_use and mp_adapter_use equal them already and
  // are named so that the list holds even if those launcher defaults change.
  return with(defaults(), {"mp_usrport=0", "mp_retry=0", "mp_pgmmodel=0", "mp_cpu_use=0",
                           "mp_adapter_use=0", "mp_euilibpath=<null>", "mp_msg_api=0"});
}

// What the library image holds before any parse.
Lines initial_values() {
  // Expected when a parse ends before it sets any defaults. Lines not named here, such as
  // mp_procs=1, mp_infolevel=1, mp_euilib=ip and mp_hostfile=./host.list, are the same before and
  // after an empty parse, so a check on them cannot tell the two states apart; mp_pulse (0 against
  // 600) can.
  return with(defaults(), {"mp_usrport=0", "mp_samplefreq=0", "mp_tbuffsize=0",
                           "mp_ttempsize=0", "mp_stdoutmode=0", "mp_stdinmode=0",
                           "mp_pgmmodel=0", "mp_pulse=0", "mp_msg_api=0", "mp_tbuffwrap=<null>",
                           "mp_euidevice=<null>", "mp_euilibpath=<null>", "mp_coredir=<null>",
                           "mp_profdir=<null>"});
}

// Put into the failure messages because the parse ran in another process: the captured streams are
// the evidence of what it did.
std::string describe(const probe::Run& r) { return "stdout:\n" + r.out + "stderr:\n" + r.err; }

// Runs one case in its own probe process and compares the outcome. The fatal assertion returns
// from this function alone, so the loops in ParseSizes go on with their next size after a failure.
void check(const Case& c) {
  probe::Options o;
  o.env = c.env;
  o.args = c.args;
  o.child = c.child;
  o.keep = c.keep;
  const probe::Run r = probe::run(o);
  // This is the exit status of the probe, not the value the parse returned, which arrives as the
  // "result" line. A case expecting result=-1 or result=1 still needs status 0 here. Without it
  // the remaining output cannot be relied on, so the check is fatal.
  ASSERT_EQ(r.status, 0) << describe(r);
  // Checked for every case here, so that no table row has to name it.
  EXPECT_EQ(r["tail"], "ok") << describe(r);
  // Empty text means that every expected line agreed; otherwise it describes the differences and
  // goes into the message.
  const std::string bad = probe::mismatches(r, c.expect);
  EXPECT_TRUE(bad.empty()) << bad << describe(r);
  // Order and number count as well as content, so an additional diagnostic fails the case even
  // when all its settings are right.
  EXPECT_EQ(r.ids, c.ids) << describe(r);
}

// Empty on purpose: it ties the parameter type to a suite name, under which the Env, Flags and
// Structured tables all run through the one body below.
class Parse : public testing::TestWithParam<Case> {};
// A new parse case normally needs a table row and no new test body.
TEST_P(Parse, Case) { check(GetParam()); }

// gtest would otherwise number the cases. With this a test is called, for example,
// Env/Parse.Case/ProcsPlusSign, which can be given to --gtest_filter and does not change when rows
// are added above it.
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// --- defaults, and a parse that never reaches the environment ---------------------------------

TEST(ParseDefaults, OutsideChildModeEveryDefaultAndItsEnvironmentEntries) {
  // Default options: no environment entries, no arguments and not child mode.
  const probe::Run r = probe::run({});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(probe::mismatches(r, defaults()), "") << describe(r);
  // The complete set of entries the parse writes with nothing set; comparing whole maps makes one
  // entry too many a failure too. The entries need not mirror the settings: MP_PRIORITY_LOG is
  // written as YES while mp_priority_log stays 0, and MP_TASK_AFFINITY is -1 while
  // mp_task_affinity stays null.
  const std::map<std::string, std::string> written{
      {"MP_PROCS", "1"},        {"MP_EUIDEVICE", "en0"},      {"MP_PGMMODEL", "SPMD"},
      {"MP_TASK_AFFINITY", "-1"}, {"MP_MSG_API", "MPI"},      {"MP_PRIORITY_LOG", "YES"},
      {"MP_PRIORITY_NTP", "NO"}};
  EXPECT_EQ(r.env, written);
  EXPECT_TRUE(r.ids.empty()) << r.err;
}

// The counterpart of the test above, with the same empty input, so every difference comes from the
// child-mode switch.
TEST(ParseDefaults, ChildModeSkipsTheLauncherRows) {
  probe::Options o;
  o.child = true;
  const probe::Run r = probe::run(o);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(probe::mismatches(r, child_defaults()), "") << describe(r);
  // Three entries fewer than outside child mode: MP_PGMMODEL, MP_TASK_AFFINITY and MP_MSG_API
  // belong to rows that are skipped here, so nothing writes them.
  const std::map<std::string, std::string> written{{"MP_PROCS", "1"},
                                                   {"MP_EUIDEVICE", "en0"},
                                                   {"MP_PRIORITY_LOG", "YES"},
                                                   {"MP_PRIORITY_NTP", "NO"}};
  EXPECT_EQ(r.env, written);
}

// Shows the order of the work: the argument scan comes before the defaults and before the
// environment pass, so a flag that ends the scan leaves both undone.
TEST(ParseDefaults, BadDevtypeFlagEndsTheParseWithEveryInitialValue) {
  probe::Options o;
  // Five entries with the program name. The bad flag itself is removed and its value kept, which
  // leaves four. The "-procs 3" behind it would give mp_procs=3 if the scan went on, but 1 is
  // expected.
  o.args = {"-devtype", "eth", "-procs", "3"};
  // Would give mp_pulse=5 if the environment were read; the initial value 0 is expected instead.
  o.env = {"MP_PULSE=5"};
  const probe::Run r = probe::run(o);
  // The parse reports the early end through its return value, expected below as result=1, and the
  // probe itself still finishes normally.
  ASSERT_EQ(r.status, 0) << describe(r);
  // The value and everything after it stay; the count matches what is left.
  Lines expect = with(initial_values(), {"result=1", "argc=4", "arg[1]=eth", "arg[2]=-procs",
                                         "arg[3]=3", "mp_procs=1"});
  EXPECT_EQ(probe::mismatches(r, expect), "") << describe(r);
  // Not even the default entries, such as MP_PROCS=1, have been written at this point.
  EXPECT_TRUE(r.env.empty()) << describe(r);
  // One diagnostic only: what follows the bad flag is not examined, so it cannot add another.
  EXPECT_EQ(r.ids, Ids{"0031-308"});
}

// --- the environment pass ---------------------------------------------------------------------

// `count` MP_ entries that name no setting, then `tail`: more MP_ entries than the pass keeps
// aside for its lookups.
Lines after_unknown_mp_entries(int count, Lines tail) {
  // Called while kEnvCases is being initialised, so it builds its list from its arguments alone.
  Lines env;
  // The running number makes each name different, from MP_UNKNOWN_0 to MP_UNKNOWN_299 for a count
  // of 300, so that they take up separate places and none repeats an earlier one.
  for (int i = 0; i < count; ++i) env.push_back("MP_UNKNOWN_" + std::to_string(i) + "=1");
  // The real settings go last on purpose. Placed first they would be found even by a pass that
  // forgot the entries beyond its limit.
  env.insert(env.end(), tail.begin(), tail.end());
  return env;
}

// Errors make the result -1 and the parse goes on; warnings such as 0031-410 and 0031-128 leave it
// 0. A bad value may still be stored: MP_USRPORT=40000 is kept and reported. Numbers too large for
// an int stop at the limit, so 3000000000 gives 2147483647. Suffixes multiply: 2mb is 2 * 1048576
// = 2097152. The MP_IO_BUFFER_SIZE rows keep even a refused product, so 200M is stored as
// 209715200, and 2048M, which is 2^31, shows as INT_MIN. The limit for plain numbers lies at
// 134217728, since one more is refused.
const Case kEnvCases[] = {
    // The pass finds what getenv finds: the first entry of exactly that name.
    {"FirstOfTwoEntriesOfOneName", {"MP_PROCS=3", "MP_PROCS=5"}, {}, true, {"mp_procs=3"}, {}},
    {"NamesThatShareABeginningAreDifferent", {"MP_PROCSX=9", "MP_PROC=8", "MP_PROCS", "MP_PROCS=4"},
     {}, true, {"mp_procs=4"}, {}},
    {"ManyMpEntries", after_unknown_mp_entries(300, {"MP_PROCS=6", "MP_USE_BULK_XFER=yes"}), {}, true,
     {"mp_procs=6", "mp_use_bulk_xfer=1"}, {}},
    {"UsrportOutOfRangeIsStored", {"MP_USRPORT=40000"}, {}, false,
     {"mp_usrport=40000", "result=-1"}, {"0031-097"}},
    {"UsrportNotReadInChildMode", {"MP_USRPORT=40000"}, {}, true,
     {"mp_usrport=0", "result=0"}, {}},
    {"ProcsIllFormedKeepsValueButMarksSet", {"MP_PROCS=abc"}, {}, false,
     {"mp_procs=1", "procs_set=1", "result=-1", "env MP_PROCS=<unwritten>"}, {"0031-092"}},
    {"ProcsPlusSign", {"MP_PROCS=+7"}, {}, true, {"mp_procs=7", "result=0"}, {}},
    {"ProcsOverflowIsARangeError", {"MP_PROCS=3000000000"}, {}, true,
     {"mp_procs=2147483647", "result=-1"}, {"0031-092"}},
    {"StdoutmodeUpperCasedInTheEnvironment", {"MP_STDOUTMODE=ordered"}, {}, true,
     {"mp_stdoutmode=-2", "env MP_STDOUTMODE=ORDERED"}, {}},
    {"StdoutmodeTaskNumber", {"MP_STDOUTMODE=3"}, {}, true, {"mp_stdoutmode=3"}, {}},
    {"StdoutmodeBadWord", {"MP_STDOUTMODE=sorted"}, {}, true,
     {"mp_stdoutmode=0", "result=-1", "env MP_STDOUTMODE=SORTED"}, {"0031-133"}},
    {"StdinmodeNone", {"MP_STDINMODE=none"}, {}, true, {"mp_stdinmode=-9"}, {}},
    {"TracelevelOnlyZeroIsGood", {"MP_TRACELEVEL=1"}, {}, true,
     {"mp_tracelevel=1", "result=-1"}, {"0031-094"}},
    {"RetryWait", {"MP_RETRY=Wait"}, {}, false,
     {"mp_retry=-9999999", "retry_wait=1", "result=0"}, {}},
    {"RetryBelowRange", {"MP_RETRY=-10000000"}, {}, false,
     {"mp_retry=-10000000", "result=-1"}, {"0031-095"}},
    {"HostfileNullWord", {"MP_HOSTFILE=NULL"}, {}, false, {"mp_hostfile=<null>"}, {}},
    {"HostfileEmpty", {"MP_HOSTFILE="}, {}, false, {"mp_hostfile=<null>"}, {}},
    {"HostfileLowerNullIsAFileName", {"MP_HOSTFILE=null"}, {}, false, {"mp_hostfile=null"}, {}},
    {"CpuUseFirstLetter", {"MP_CPU_USE=multiple"}, {}, false, {"mp_cpu_use=8"}, {}},
    {"CpuUseBadLetterIsOnlyAWarning", {"MP_CPU_USE=x"}, {}, false,
     {"mp_cpu_use=0", "result=0"}, {"0031-410"}},
    {"AdapterUseShared", {"MP_ADAPTER_USE=Shared"}, {}, false, {"mp_adapter_use=2"}, {}},
    {"EuilibOtherIsStoredWithAWarning", {"MP_EUILIB=sp"}, {}, true,
     {"mp_euilib=sp", "euilib_set=1", "result=0"}, {"0031-128"}},
    {"EuideviceMarksSet", {"MP_EUIDEVICE=ib0"}, {}, true,
     {"mp_euidevice=ib0", "euidevice_set=1", "env MP_EUIDEVICE=<unwritten>"}, {}},
    {"TbuffsizeSuffixUpperCased", {"MP_TBUFFSIZE=2mb"}, {}, true,
     {"mp_tbuffsize=2097152", "env MP_TBUFFSIZE=2MB"}, {}},
    {"TbuffsizeNeedsASuffix", {"MP_TBUFFSIZE=2048"}, {}, true,
     {"mp_tbuffsize=0", "result=-1"}, {"0031-102"}},
    {"TbuffsizeOverTheLimit", {"MP_TBUFFSIZE=4097M"}, {}, true,
     {"mp_tbuffsize=0", "result=-1"}, {"0031-101"}},
    {"TtempsizeAdmitsOnlyMAndG", {"MP_TTEMPSIZE=20K"}, {}, true,
     {"mp_ttempsize=0", "result=-1"}, {"0031-104"}},
    {"TtempsizeGigabyte", {"MP_TTEMPSIZE=1G"}, {}, true, {"mp_ttempsize=1073741824"}, {}},
    {"TtempsizeZeroIsARangeError", {"MP_TTEMPSIZE=0M"}, {}, true, {"mp_ttempsize=0"},
     {"0031-103"}},
    {"TbuffwrapWord", {"MP_TBUFFWRAP=yes"}, {}, true, {"mp_twrap=1", "mp_tbuffwrap=YES"}, {}},
    {"TbuffwrapBad", {"MP_TBUFFWRAP=true"}, {}, true,
     {"mp_twrap=0", "mp_tbuffwrap=<null>", "result=-1"}, {"0031-100"}},
    {"IoBufferSizePlainNumberIsNotStored", {"MP_IO_BUFFER_SIZE=65536"}, {}, true,
     {"letter=0", "mp_io_buffer_size=0", "cp_save=65536", "result=0"}, {}},
    {"IoBufferSizeSuffixed", {"MP_IO_BUFFER_SIZE=64k"}, {}, true,
     {"letter=1", "mp_io_buffer_size=65536", "cp_save=64k", "env MP_IO_BUFFER_SIZE=64K"}, {}},
    {"IoBufferSizeProductTooLargeIsKept", {"MP_IO_BUFFER_SIZE=200M"}, {}, true,
     {"mp_io_buffer_size=209715200", "cp_save=200M", "result=-1"}, {"0031-308"}},
    {"IoBufferSizePlainNumberTooLarge", {"MP_IO_BUFFER_SIZE=134217729"}, {}, true,
     {"mp_io_buffer_size=0", "letter=0", "result=-1"}, {"0031-308"}},
    {"IoBufferSizePlainNumberOverflow", {"MP_IO_BUFFER_SIZE=99999999999999999999"}, {}, true,
     {"mp_io_buffer_size=0", "result=-1"}, {"0031-308"}},
    // 4096M is exactly 4 GiB: the int wraps to 0, and the size is still reported as too large.
    {"IoBufferSizeFourGibibytesIsReported", {"MP_IO_BUFFER_SIZE=4096M"}, {}, true,
     {"mp_io_buffer_size=0", "result=-1"}, {"0031-308"}},
    {"IoBufferSizeTwoGibibytesWrapsNegative", {"MP_IO_BUFFER_SIZE=2048M"}, {}, true,
     {"mp_io_buffer_size=" + kMin, "result=-1"}, {"0031-308"}},
    {"IoBufferSizeRangeRejected", {"MP_IO_BUFFER_SIZE=5000M"}, {}, true,
     {"mp_io_buffer_size=0", "result=-1"}, {"0031-101"}},
    {"IoBufferSizeBadSuffix", {"MP_IO_BUFFER_SIZE=64X"}, {}, true,
     {"mp_io_buffer_size=0", "letter=1", "result=-1"}, {"0031-102"}},
    {"IoBufferSizeTooLongForTheWorkArea",
     {"MP_IO_BUFFER_SIZE=" + std::string(78, '0') + "64K"}, {}, true,
     {"mp_io_buffer_size=0", "cp_save=", "result=-1"}, {"0031-308"}},
    {"ResdEmptyCountsAsUnset", {"MP_RESD="}, {}, false, {"mp_resd=-1", "result=0"}, {}},
    {"ResdBad", {"MP_RESD=maybe"}, {}, false, {"mp_resd=-1", "result=-1"}, {"0031-116"}},
    {"BatchYes", {"QJOBSBATCH=yes"}, {}, false, {"mp_batch=1"}, {}},
    {"BatchNo", {"QJOBSBATCH=no"}, {}, false, {"mp_batch=0"}, {}},
    {"BatchNotReadInChildMode", {"QJOBSBATCH=yes"}, {}, true, {"mp_batch=0"}, {}},
    {"TimeoutIsValidatedOnly", {"MP_TIMEOUT=0"}, {}, true, {"result=-1"}, {"0031-308"}},
    {"PmlightsIllFormedLeavesZero", {"MP_PMLIGHTS=abc"}, {}, true,
     {"mp_pmlights=0", "result=-1"}, {"0031-096"}},
    {"PgmmodelMpmd", {"MP_PGMMODEL=mpmd"}, {}, false,
     {"mp_pgmmodel=0", "env MP_PGMMODEL=MPMD"}, {}},
    {"PgmmodelBadWordLeavesTheVariable", {"MP_PGMMODEL=x"}, {}, false,
     {"mp_pgmmodel=0", "result=-1"}, {"0031-805"}},
    {"RetrycountNegativeIsStored", {"MP_RETRYCOUNT=-1"}, {}, false,
     {"mp_retrycount=-1", "result=-1"}, {"0031-806"}},
    {"InfolevelAboveNine", {"MP_INFOLEVEL=10"}, {}, true, {"mp_infolevel=10"}, {"0031-093"}},
    {"PriorityWordsReplaceTheWrittenDefaults", {"MP_PRIORITY_LOG=no", "MP_PRIORITY_NTP=Yes"},
     {}, true,
     {"mp_priority_log=0", "mp_priority_ntp=1", "env MP_PRIORITY_LOG=<unwritten>",
      "env MP_PRIORITY_NTP=<unwritten>"},
     {}},
    {"AlwaysReadYesNoRows", {"MP_USE_BULK_XFER=yes", "MP_USE_ISFIFO=bad"}, {}, true,
     {"mp_use_bulk_xfer=1", "mp_use_isfifo=0", "result=-1"}, {"0031-308"}},
    {"NodesAndTasksPerNode", {"MP_NODES=4", "MP_TASKS_PER_NODE=0"}, {}, true,
     {"mp_nodes=4", "mp_tasks_per_node=0", "result=-1"}, {"0031-308"}},
    {"CorefileSigterm", {"MP_COREFILE_SIGTERM=yes"}, {}, true, {"mp_corefile_sigterm=1"}, {}},
    {"TextCopies", {"MP_TMPDIR=/t", "MP_COREDIR=cores", "MP_EUILIBPATH=/lib/x"}, {}, false,
     {"mp_tmpdir=/t", "mp_coredir=cores", "mp_euilibpath=/lib/x"}, {}},
};
// The first argument is the prefix of the test names. It keeps the tables apart, so the same case
// name may be used once in each of them.
INSTANTIATE_TEST_SUITE_P(Env, Parse, testing::ValuesIn(kEnvCases), case_name);

// --- the argument scan ------------------------------------------------------------------------

const Case kFlagCases[] = {
    {"ProcsFlagOverridesTheVariable", {"MP_PROCS=7"}, {"-procs", "4", "a.out.arg"}, false,
     {"mp_procs=4", "procs_set=1", "env MP_PROCS=4", "argc=2", "arg[1]=a.out.arg",
      "result=0"},
     {}},
    {"ProcsFlagRefusedInChildMode", {"MP_PROCS=7"}, {"-procs", "4", "a.out.arg"}, true,
     {"mp_procs=7", "argc=2", "arg[1]=a.out.arg", "result=0", "env MP_PROCS=<unwritten>"},
     {"0031-800"}},
    {"FlagWithoutValue", {}, {"-procs"}, false, {"argc=1", "result=-1"}, {"0031-082"}},
    {"AliasWithoutValueNamesTheLongForm", {}, {"x", "-ilevel"}, true,
     {"argc=2", "arg[1]=x", "result=-1"}, {"0031-082"}},
    {"HostfileFlagNull", {"MP_HOSTFILE=other"}, {"-hfile", "NULL"}, false,
     {"mp_hostfile=<null>", "env MP_HOSTFILE=<unwritten>", "argc=1"}, {}},
    {"HostfileFlagName", {}, {"-hostfile", "hl"}, false,
     {"mp_hostfile=hl", "env MP_HOSTFILE=hl"}, {}},
    {"DashVWithMoreArgumentsIsNotAVersionRequest", {}, {"-v", "x"}, true,
     {"argc=3", "arg[1]=-v", "arg[2]=x", "result=0"}, {}},
    {"FenceEndsTheScan", {"MP_FENCE=--"}, {"-procs", "2", "--", "-infolevel", "3"}, false,
     {"mp_procs=2", "mp_infolevel=1", "argc=3", "arg[1]=-infolevel", "arg[2]=3",
      "env MP_FENCE= "},
     {}},
    {"FenceAnyFirstCharacter", {"MP_FENCE=stop"}, {"a", "stop", "-procs", "2"}, true,
     {"argc=4", "arg[1]=a", "arg[2]=-procs", "arg[3]=2", "mp_procs=1"}, {}},
    {"FencePassedRecognisesNothing", {"MP_FENCE= "}, {"-procs", "2"}, false,
     {"mp_procs=1", "argc=3", "arg[1]=-procs", "arg[2]=2"}, {}},
    // A tab is a blank as much as the space is.
    {"FenceBeginningWithATabRecognisesNothing", {"MP_FENCE=\t--"}, {"-procs", "2", "\t--"},
     false, {"mp_procs=1", "argc=4", "arg[1]=-procs", "arg[2]=2", "arg[3]=\t--"}, {}},
    {"NoarglistKeepsFlagsButHonoursTheFence", {"MP_NOARGLIST=yes", "MP_FENCE=--"},
     {"-procs", "2", "--", "x"}, false,
     {"mp_noarglist=1", "mp_procs=1", "argc=4", "arg[1]=-procs", "arg[2]=2", "arg[3]=x"},
     {}},
    {"NoarglistBadWordCountsAnError", {"MP_NOARGLIST=maybe"}, {"-procs", "2"}, false,
     {"mp_noarglist=0", "mp_procs=2", "argc=1", "result=-1"}, {"0031-136"}},
    {"KeepStepsOverFlags", {}, {"-procs", "2", "x"}, false,
     {"mp_procs=2", "argc=4", "arg[1]=-procs", "arg[2]=2", "arg[3]=x"}, {}, true},
    {"KeepStillRemovesTheFence", {"MP_FENCE=--"}, {"-procs", "2", "--", "x"}, false,
     {"mp_procs=2", "argc=4", "arg[3]=x"}, {}, true},
    {"TbsizeUpperCasesTheEntry", {}, {"-tbsize", "2k"}, true,
     {"mp_tbuffsize=2048", "env MP_TBUFFSIZE=2K", "arg[2]=2K"}, {}, true},
    {"TbsizeBadIsWrittenAnyway", {}, {"-tbuffsize", "2"}, true,
     {"mp_tbuffsize=0", "env MP_TBUFFSIZE=2", "result=-1"}, {"0031-085"}},
    {"TtsizeRange", {}, {"-ttsize", "5G"}, true, {"mp_ttempsize=0", "result=-1"},
     {"0031-086"}},
    {"ShmCcConsumesOneArgument", {}, {"-shm_cc", "x", "y"}, false, {"argc=2", "arg[1]=y"}, {}},
    {"IgnoredFlagLastIsNoError", {}, {"-use_flow_control"}, false,
     {"argc=1", "result=0"}, {}},
    {"WaitModeBadIsWrittenUpperCased", {}, {"-wait_mode", "spin"}, true,
     {"env MP_WAIT_MODE=SPIN", "result=-1"}, {"0031-308"}},
    {"WaitModeGood", {}, {"-wait_mode", "poll"}, true, {"env MP_WAIT_MODE=POLL"}, {}},
    {"StatisticsAsTyped", {}, {"-statistics", "p"}, true, {"env MP_STATISTICS=p"}, {}},
    {"StatisticsBadIsNotWritten", {}, {"-statistics", "pr"}, true,
     {"env MP_STATISTICS=<unwritten>", "result=-1"}, {"0031-308"}},
    {"InfolevelAlias", {"MP_INFOLEVEL=5"}, {"-ilevel", "3"}, true,
     {"mp_infolevel=3", "env MP_INFOLEVEL=3"}, {}},
    {"InfolevelFlagBadStillSkipsTheVariable", {"MP_INFOLEVEL=5"}, {"-infolevel", "x"}, true,
     {"mp_infolevel=1", "env MP_INFOLEVEL=<unwritten>", "result=-1"}, {"0031-076"}},
    {"ChildModeRefusals", {"MP_TRACEFILE=fromenv"},
     {"-tfile", "t", "-tlevel", "0", "-pgmmodel", "mpmd", "-newjob", "yes", "-pmdlog", "yes",
      "-hfile", "h", "keep"},
     true,
     {"mp_tracefile=fromenv", "mp_pgmmodel=0", "mp_newjob=0", "mp_hostfile=./host.list",
      "argc=2", "arg[1]=keep", "result=0"},
     {"0031-809", "0031-810", "0031-804", "0031-802", "0031-803", "0031-801"}},
    {"EuilibNullWord", {"MP_EUILIB=us"}, {"-euilib", "NULL"}, true,
     {"mp_euilib=<null>", "euilib_set=1", "env MP_EUILIB=<unwritten>"}, {}},
    {"EuilibOther", {}, {"-euilib", "sp"}, true,
     {"mp_euilib=sp", "env MP_EUILIB=sp", "result=0"}, {"0031-128"}},
    {"EuideviceNullWord", {}, {"-euidevice", "NULL"}, true,
     {"mp_euidevice=<null>", "euidevice_set=1", "env MP_EUIDEVICE=<unwritten>"}, {}},
    {"TbuffwrapKeepsTheEntryAsTyped", {}, {"-tbuffwrap", "yesplease"}, true,
     {"mp_tbuffwrap=yesplease", "mp_twrap=1", "env MP_TBUFFWRAP=YES"}, {}},
    {"TbuffwrapBadEntry", {}, {"-tbwrap", "maybe"}, true,
     {"mp_tbuffwrap=maybe", "mp_twrap=0", "env MP_TBUFFWRAP=<unwritten>", "result=-1"},
     {"0031-083"}},
    {"AckThreshWrittenEvenWhenBad", {}, {"-ack_thresh", "0"}, true,
     {"mp_ack_thresh=0", "env MP_ACK_THRESH=0", "result=-1"}, {"0031-308"}},
    {"NodesNotWritten", {}, {"-nodes", "3"}, true,
     {"mp_nodes=3", "env MP_NODES=<unwritten>"}, {}},
    {"RetryFlagWait", {}, {"-retry", "WAIT"}, true,
     {"mp_retry=-9999999", "retry_wait=1", "env MP_RETRY=<unwritten>"}, {}},
    {"StdoutmodeFlag", {}, {"-stdoutmode", "ordered"}, true,
     {"mp_stdoutmode=-2", "env MP_STDOUTMODE=ORDERED"}, {}},
    {"StdinmodeFlagBad", {"MP_STDINMODE=all"}, {"-stdinmode", "5x"}, true,
     {"mp_stdinmode=0", "env MP_STDINMODE=5X", "result=-1"}, {"0031-134"}},
    {"CpuUseFlag", {}, {"-cpu_use", "unique"}, false,
     {"mp_cpu_use=4", "env MP_CPU_USE=unique"}, {}},
    {"AdapterUseFlagBadIsOnlyAWarning", {}, {"-adapter_use", "x"}, false,
     {"mp_adapter_use=0", "env MP_ADAPTER_USE=<unwritten>", "result=0"}, {"0031-411"}},
    {"IoBufferSizeFlag", {}, {"-io_buffer_size", "64k"}, true,
     {"mp_io_buffer_size=65536", "letter=1", "env MP_IO_BUFFER_SIZE=64K", "cp_save=64k"}, {}},
    {"IoBufferSizeFlagTooLarge", {}, {"-io_buffer_size", "200m"}, true,
     {"mp_io_buffer_size=209715200", "env MP_IO_BUFFER_SIZE=200M", "result=-1"},
     {"0031-308"}},
    {"IoBufferSizeFlagScan", {}, {"-io_buffer_size", "64X"}, true,
     {"env MP_IO_BUFFER_SIZE=64X", "result=-1"}, {"0031-091"}},
    {"IoBufferSizeFlagRange", {}, {"-io_buffer_size", "0K"}, true, {"result=-1"},
     {"0031-090"}},
    {"EnvOnlyYesNoFlagFeedsTheAlwaysRow", {}, {"-use_bulk_xfer", "yes"}, true,
     {"mp_use_bulk_xfer=1", "env MP_USE_BULK_XFER=YES"}, {}},
    {"EnvOnlyYesNoFlagBad", {}, {"-shared_memory", "maybe"}, true,
     {"env MP_SHARED_MEMORY=<unwritten>", "result=-1"}, {"0031-308"}},
    {"EnvOnlyIntegerWrittenAlways", {}, {"-retransmit_interval", "999"}, true,
     {"env MP_RETRANSMIT_INTERVAL=999", "result=-1"}, {"0031-308"}},
    {"PlainFlagAsTyped", {}, {"-buffer_mem", "64m", "-bulk_xfer_recv_conn", "x"}, true,
     {"env MP_BUFFER_MEM=64m", "env MP_BULK_XFER_RECV_CONN=x", "argc=1"}, {}},
    {"UnknownDashArgumentStays", {}, {"-foo", "-Procs", "1"}, true,
     {"argc=4", "arg[1]=-foo", "arg[2]=-Procs", "arg[3]=1", "result=0"}, {}},
    {"ResdFlagAndBatch", {"QJOBSBATCH=Yes"}, {"-resd", "yes"}, false,
     {"mp_resd=1", "env MP_RESD=YES", "mp_batch=1"}, {}},
    {"PulseFlag", {"MP_PULSE=9"}, {"-pulse", "30"}, true, {"mp_pulse=30", "env MP_PULSE=30"},
     {}},
    {"TextFlagsTakeTheEntry", {}, {"-coredir", "c", "-qjfile", "q", "-rmpool", "p"}, true,
     {"mp_coredir=c", "env MP_COREDIR=c", "mp_qjfile=q", "env MP_QJFILE=q",
      "mp_rmpoolname=p", "env MP_RMPOOL=<unwritten>"},
     {}},
};
// In the table above argc counts the program name. "-procs 4 a.out.arg" starts at 4 and ends at 2,
// since a recognised flag goes with its value, even when child mode refuses it. With MP_FENCE=--
// the six entries of "-procs 2 -- -infolevel 3" become three: the fence is removed too, and what
// follows it is left to the program, so mp_infolevel stays 1. A flag wins over its variable even
// when its value is bad: "-infolevel x" with MP_INFOLEVEL=5 leaves the default 1.
INSTANTIATE_TEST_SUITE_P(Flags, Parse, testing::ValuesIn(kFlagCases), case_name);

// The size settings are ints: every size from 2 GiB up is refused with the range diagnostic
// (and leaves the setting alone), while the largest sizes below 2 GiB are stored. The flags
// write the environment all the same.
TEST(ParseSizes, SizesTheIntCannotHoldAreOutOfRange) {
  // One size setting with both ways to give it, so that each text is tried as a variable and as a
  // flag.
  struct SizeCase {
    const char* variable;
    const char* flag;
    // The same range error has a different number for each source: for the trace buffer 0031-101
    // reports the variable and 0031-084 the flag.
    const char* env_range_id;
    const char* flag_range_id;
    // Sizes whose product is 2^31 or 2^32. 4096M would wrap to 0 in a 32-bit int, the very value a
    // refused setting shows, so only the result and the diagnostic can tell a refusal from a
    // silent overflow.
    Lines refused;
    // The largest whole sizes below the limit for a unit: 2047M is 2047 * 1048576 = 2146435072,
    // one mebibyte short of 2^31, and 2097151K is 1024 bytes short of it.
    Lines stored;  // "text=product"
  };
  // MP_TTEMPSIZE has no sizes in K because that setting accepts only M and G. A K there would be
  // refused with 0031-104 for its suffix and would not test the range at all.
  const SizeCase cases[] = {
      {"MP_TBUFFSIZE", "-tbuffsize", "0031-101", "0031-084", {"2048M", "4096M", "2097152K",
       "4194304KB"}, {"2047M=2146435072", "2097151K=2147482624"}},
      {"MP_TTEMPSIZE", "-ttempsize", "0031-103", "0031-086", {"2G", "4G", "2048M", "4096MB"},
       {"1G=1073741824", "2047M=2146435072"}},
  };
  for (const SizeCase& c : cases) {
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address. Any variable other than MP_TBUFFSIZE maps to mp_ttempsize, so a third row in
    // cases needs a change here.
    const std::string setting = c.variable == std::string("MP_TBUFFSIZE") ? "mp_tbuffsize"
                                                                           : "mp_ttempsize";
    for (const std::string& text : c.refused) {
      // The cases below are all called "environment" or "flag", and check() does not print even
      // that, so this trace is what names the size that failed.
      SCOPED_TRACE(std::string(c.variable) + " " + text);
      // Both settings are read in child mode as well, so these cases run there and the launcher
      // rows stay out of the way.
      check({"environment", {std::string(c.variable) + "=" + text}, {}, true,
             {setting + "=0", "result=-1"}, {c.env_range_id}});
      // The entry is expected exactly as given because these texts are in upper case already; a
      // lower-case suffix would be written in upper case, as TbsizeUpperCasesTheEntry shows with
      // 2k.
      check({"flag", {}, {c.flag, text}, true,
             {setting + "=0", "result=-1", "env " + std::string(c.variable) + "=" + text},
             {c.flag_range_id}});
    }
    for (const std::string& line : c.stored) {
      // Splits "2047M=2146435072" at its "=" into the text to parse and the number expected for
      // it.
      const std::string text = line.substr(0, line.find('='));
      const std::string product = line.substr(line.find('=') + 1);
      SCOPED_TRACE(std::string(c.variable) + " " + text);
      check({"environment", {std::string(c.variable) + "=" + text}, {}, true,
             {setting + "=" + product, "result=0"}, {}});
      // The written entry is not checked here, since the flag tables cover that for good values;
      // an accepted size must also report nothing.
      check({"flag", {}, {c.flag, text}, true, {setting + "=" + product, "result=0"}, {}});
    }
  }
}

// --- the structured settings and the early end ------------------------------------------------

const Case kStructuredCases[] = {
    {"MsgApiBlanksAroundItems", {"MP_MSG_API=MPI , Quil"}, {}, false,
     {"mp_msg_api=3", "msg_api_set=1", "env MP_MSG_API=<unwritten>"}, {}},
    {"MsgApiBadItem", {"MP_MSG_API=mpi,bogus"}, {}, false,
     {"mp_msg_api=1", "msg_api_set=1", "result=-1"}, {"0031-308"}},
    {"MsgApiOnlyTwoItemsExamined", {"MP_MSG_API=quil,mpi_quil,bogus"}, {}, false,
     {"mp_msg_api=6", "result=0"}, {}},
    {"MsgApiNoItemIsBad", {"MP_MSG_API=,,"}, {}, false,
     {"mp_msg_api=0", "msg_api_set=1", "result=-1"}, {"0031-308"}},
    {"MsgApiTooLongIsBad", {"MP_MSG_API=mpi," + std::string(80, 'x')}, {}, false,
     {"mp_msg_api=0", "msg_api_set=1", "result=-1"}, {"0031-308"}},
    {"MsgApiFlagPair", {}, {"-msg_api", "mpi,quil"}, false,
     {"mp_msg_api=3", "msg_api_set=1", "env MP_MSG_API=mpi,quil", "argc=1"}, {}},
    {"MsgApiFlagOddSetIsNotWritten", {}, {"-msg_api", "mpi_quil,mpi"}, false,
     {"mp_msg_api=5", "env MP_MSG_API=<unwritten>"}, {}},
    {"MsgApiFlagCommaEntry", {}, {"-msg_api", "mpi", ",quil", "x"}, false,
     {"mp_msg_api=3", "argc=2", "arg[1]=x"}, {}},
    {"MsgApiFlagTrailingComma", {}, {"-msg_api", "mpi,", "quil", "x"}, false,
     {"mp_msg_api=3", "argc=2", "arg[1]=x"}, {}},
    {"MsgApiFlagLoneComma", {}, {"-msg_api", "quil", ",", "mpi"}, false,
     {"mp_msg_api=3", "argc=1", "env MP_MSG_API=mpi,quil"}, {}},
    {"MsgApiFlagOtherEntryLeftForTheScan", {}, {"-msg_api", "quil", "-procs", "2"}, false,
     {"mp_msg_api=2", "mp_procs=2", "env MP_MSG_API=quil", "argc=1"}, {}},
    {"MsgApiFlagBadItem", {}, {"-msg_api", "mpi,foo"}, false,
     {"mp_msg_api=1", "env MP_MSG_API=mpi", "result=-1"}, {"0031-308"}},
    {"RdmaSingleCountIsTheSecond", {"MP_RDMA_COUNT=16"}, {}, true,
     {"mp_rdma_count_quil=16", "mp_rdma_count_mpi=" + kMin}, {}},
    {"RdmaTwoCounts", {"MP_RDMA_COUNT= 4 , 8 "}, {}, true,
     {"mp_rdma_count_mpi=4", "mp_rdma_count_quil=8"}, {}},
    {"RdmaBadItem", {"MP_RDMA_COUNT=4,x"}, {}, true,
     {"mp_rdma_count_mpi=4", "mp_rdma_count_quil=" + kMin, "result=-1"}, {"0031-308"}},
    {"RdmaFlagSplitIntoFour", {}, {"-rdma_count", "4", ",", "8", "y"}, true,
     {"mp_rdma_count_mpi=4", "mp_rdma_count_quil=8", "argc=2", "arg[1]=y",
      "env MP_RDMA_COUNT=<unwritten>"},
     {}},
    {"RdmaFlagTrailingComma", {}, {"-rdma_count", "4,", "8"}, true,
     {"mp_rdma_count_mpi=4", "mp_rdma_count_quil=8", "argc=1"}, {}},
    {"RdmaFlagLeadingComma", {}, {"-rdma_count", "4", ",8"}, true,
     {"mp_rdma_count_mpi=4", "mp_rdma_count_quil=8", "argc=1"}, {}},
    {"RdmaFlagPairThenArgument", {}, {"-rdma_count", "4,8", "x"}, true,
     {"mp_rdma_count_mpi=4", "mp_rdma_count_quil=8", "argc=2", "arg[1]=x"}, {}},
    {"RdmaFlagSingle", {"MP_RDMA_COUNT=1,2"}, {"-rdma_count", "8"}, true,
     {"mp_rdma_count_mpi=" + kMin, "mp_rdma_count_quil=8"}, {}},
    {"RdmaFlagLoneCommaAtTheEndTakesNothing", {}, {"-rdma_count", "8", ","}, true,
     {"mp_rdma_count_mpi=" + kMin, "mp_rdma_count_quil=8", "argc=1"}, {}},
    {"TaskAffinityWord", {"MP_TASK_AFFINITY=mcm"}, {}, false,
     {"mp_mcm_list_used=" + kMin, "result=0", "env MP_TASK_AFFINITY=<unwritten>"}, {}},
    {"TaskAffinityBelowMinusOne", {"MP_TASK_AFFINITY=-2"}, {}, false,
     {"mp_mcm_list_used=1", "result=-1"}, {"0031-308"}},
    {"TaskAffinityListSecondItemChecked", {"MP_TASK_AFFINITY=x, 2 ,y"}, {}, false,
     {"mp_mcm_list_used=1", "result=0"}, {}},
    {"TaskAffinityListBadSecondItem", {"MP_TASK_AFFINITY=0,z"}, {}, false,
     {"mp_mcm_list_used=1", "result=-1"}, {"0031-308"}},
    {"TaskAffinityListWithoutSecondItem", {"MP_TASK_AFFINITY=0,"}, {}, false,
     {"mp_mcm_list_used=1", "result=-1"}, {"0031-308"}},
    {"TaskAffinityNotReadInChildMode", {"MP_TASK_AFFINITY=-2"}, {}, true,
     {"mp_mcm_list_used=" + kMin, "result=0"}, {}},
    {"TaskAffinityFlagListThenFlag", {}, {"-task_affinity", "0,1", "-procs", "2"}, false,
     {"mp_task_affinity=0,1", "env MP_TASK_AFFINITY=0,1", "mp_procs=2", "argc=1",
      "mp_mcm_list_used=1"},
     {}},
    {"TaskAffinityFlagGathersShellSplitList", {}, {"-task_affinity", "0,", "1", "-procs", "2"},
     false,
     {"mp_task_affinity=1", "env MP_TASK_AFFINITY=1", "mp_procs=2", "argc=1"}, {}},
    {"TaskAffinityFlagBadItemNamesItsEntry", {}, {"-task_affinity", "0,x", "y"}, false,
     {"mp_task_affinity=y", "argc=1", "result=-1"}, {"0031-308", "0031-308"}},
    {"TaskAffinityFlagLastEntryItemsUnchecked", {}, {"-task_affinity", "0,x"}, false,
     {"mp_task_affinity=0,x", "argc=1", "result=0"}, {}},
    {"TaskAffinityFlagWord", {}, {"-task_affinity", "SNI"}, false,
     {"mp_task_affinity=SNI", "mp_mcm_list_used=" + kMin}, {}},
    {"InstancesMax", {"MP_INSTANCES=max"}, {}, true,
     {"mp_instances=max", "instances_set=1", "cp_save=MAX", "result=0"}, {}},
    {"InstancesZero", {"MP_INSTANCES=0"}, {}, true,
     {"mp_instances=0", "instances_set=1", "result=-1"}, {"0031-308"}},
    {"InstancesTooMany", {"MP_INSTANCES=134217729"}, {}, true, {"result=-1"}, {"0031-308"}},
    {"InstancesLeadingNumber", {"MP_INSTANCES=12abc"}, {}, true,
     {"mp_instances=12abc", "result=0"}, {}},
    {"InstancesFlag", {"MP_INSTANCES=3"}, {"-instances", "0"}, true,
     {"mp_instances=0", "instances_set=1", "env MP_INSTANCES=0", "result=-1"}, {"0031-308"}},
    {"DevtypeUpperCasedInTheEnvironment", {"MP_DEVTYPE=ib"}, {}, true,
     {"mp_devtype=IB", "env MP_DEVTYPE=IB", "result=0"}, {}},
    {"DevtypeBadIsStored", {"MP_DEVTYPE=eth"}, {}, true,
     {"mp_devtype=ETH", "result=-1"}, {"0031-816"}},
    {"DevtypeFlag", {}, {"-devtype", "hpce", "x"}, true,
     {"mp_devtype=HPCE", "env MP_DEVTYPE=HPCE", "argc=2", "arg[1]=x", "mp_pulse=600"}, {}},
    {"StripeEnvironment", {"MP_MPI_STRIPE_FLAGS=msg_failover", "MP_QUIL_STRIPE_FLAGS=x"}, {},
     true,
     {"env MP_MPI_STRIPE_FLAGS=MSG_FAILOVER", "env MP_QUIL_STRIPE_FLAGS=X", "result=-1"},
     {"0031-830"}},
    {"StripeFlagBadIsReportedTwice", {}, {"-quil_stripe_flags", "bad"}, true,
     {"env MP_QUIL_STRIPE_FLAGS=BAD", "result=-1"}, {"0031-308", "0031-830"}},
    {"StripeFlagGood", {}, {"-mpi_stripe_flags", "none"}, true,
     {"env MP_MPI_STRIPE_FLAGS=NONE", "result=0"}, {}},
    {"ClockSource", {}, {"-clock_source", "os"}, true,
     {"env MP_CLOCK_SOURCE=OS", "argc=1", "result=0"}, {}},
    {"ClockSourceBadEndsTheParse", {}, {"-clock_source", "gps", "-procs", "2"}, true,
     {"result=1", "argc=4", "arg[1]=gps", "arg[2]=-procs", "mp_procs=1", "mp_pulse=0",
      "env MP_CLOCK_SOURCE=<unwritten>"},
     {"0031-308"}},
    {"CorefileFormatVariableEndsThePass",
     {"MP_COREFILE_FORMAT=x", "MP_TIMEOUT=0", "MP_COREFILE_SIGTERM=yes"}, {}, true,
     {"result=1", "mp_corefile_sigterm=0", "mp_pulse=600", "mp_corefile_format=<null>"},
     {"0031-019"}},
    {"CorefileFormatEmptyVariable", {"MP_COREFILE_FORMAT="}, {}, true, {"result=1"},
     {"0031-019"}},
    {"CorefileFormatFlag", {}, {"a", "-corefile_format", "x", "b"}, true,
     {"result=1", "argc=4", "arg[1]=a", "arg[2]=x", "arg[3]=b", "mp_pulse=0"}, {"0031-019"}},
    {"CorefileFormatFlagEmpty", {}, {"-corefile_format", ""}, true,
     {"result=1", "argc=2", "arg[1]="}, {"0031-308"}},
    {"EarlyEndWhileKeepingTheVector", {}, {"-procs", "2", "-corefile_format", "x"}, true,
     {"result=1", "argc=5", "mp_procs=1"}, {"0031-800", "0031-019"}, true},
};
// In the table above the items of MP_MSG_API add up as bits: mpi is 1, quil 2 and mpi_quil 4, so
// "mpi_quil,mpi" gives 5. A single RDMA count goes to mp_rdma_count_quil, and the mpi count stays
// unset. Result 1 marks a parse that ended early, unlike the -1 of one that went on after errors.
// mp_pulse shows where it ended: 0 when a flag stopped the scan before the defaults, 600 when the
// MP_COREFILE_FORMAT variable stopped the later environment pass.
INSTANTIATE_TEST_SUITE_P(Structured, Parse, testing::ValuesIn(kStructuredCases), case_name);

// --- what the diagnostics name ----------------------------------------------------------------

// The text arguments of a diagnostic: the name it reports under (the long flag name, the
// variable, or a bare label) and the value as it was typed.
struct ArgCase {
  // Used by arg_case_name, under the same rules as the name in Case.
  const char* name;
  Lines env;
  Lines args;
  bool child;
  // Looked up as plain text in standard error, and the first match is the one examined. A row
  // whose input reports the same id twice therefore checks the first report only.
  std::string id;
  // Matched as substrings and by case: "200m" proves that the value was reported as typed and not
  // in upper case.
  Lines present;  // texts the diagnostic's line must hold
  // Needed where one name contains another. Finding "instances" would also succeed on "-instances"
  // or on a quoted flag, so the row lists "-instances" here to prove that the bare label was used.
  Lines absent;   // texts it must not hold
};

// A suite of its own, because a gtest fixture has one parameter type and these rows carry ArgCase.
class DiagnosticArguments : public testing::TestWithParam<ArgCase> {};

// Looks at the wording of one diagnostic. Settings, result and the full list of ids are left to
// the Parse tables.
TEST_P(DiagnosticArguments, Case) {
  const ArgCase& c = GetParam();
  probe::Options o;
  o.env = c.env;
  o.args = c.args;
  o.child = c.child;
  const probe::Run r = probe::run(o);
  ASSERT_EQ(r.status, 0) << describe(r);
  const size_t at = r.err.find(c.id);
  // Fatal, because without a match the position is npos and the substr below would throw.
  ASSERT_NE(at, std::string::npos) << describe(r);
  const size_t end = r.err.find('\n', at);
  // Cuts from the id to the end of its line, so texts from other diagnostics can neither satisfy
  // nor spoil the checks. When the last line has no newline, end is npos and is passed on as the
  // length, which takes all that is left; subtracting at from it would work only by accident.
  const std::string line = r.err.substr(at, end == std::string::npos ? end : end - at);
  for (const std::string& t : c.present) {
    EXPECT_NE(line.find(t), std::string::npos) << t << ": " << line;
  }
  for (const std::string& t : c.absent) {
    EXPECT_EQ(line.find(t), std::string::npos) << t << ": " << line;
  }
}

// The same as case_name for the other parameter type, since TestParamInfo is typed by the row it
// describes.
std::string arg_case_name(const testing::TestParamInfo<ArgCase>& info) { return info.param.name; }

// Records which name each report uses, since this varies from setting to setting. An alias is
// reported under its long flag, -wait_mode and -devtype under their variables, and -instances and
// -io_buffer_size under a label without the dash. Code that makes these uniform would change text
// that these rows fix.
const ArgCase kArgCases[] = {
    {"AliasWithoutValueNamesTheLongForm", {}, {"x", "-ilevel"}, true, "0031-082",
     {"-infolevel"}, {"-ilevel"}},
    {"RefusalNamesTheValue", {}, {"-tfile", "tvalue"}, true, "0031-809", {"tvalue"}, {}},
    {"FlagValueUnderTheLongName", {}, {"-io_errlog", "xval"}, true, "0031-308",
     {"-io_errlog", "xval"}, {}},
    {"InstancesFlagWithoutTheDash", {}, {"-instances", "0"}, true, "0031-308",
     {"instances", "\"0\""}, {"-instances", "MP_INSTANCES"}},
    {"IoBufferSizeProductAsTyped", {"MP_IO_BUFFER_SIZE=200m"}, {}, true, "0031-308",
     {"MP_IO_BUFFER_SIZE", "200m"}, {"200M"}},
    {"IoBufferSizeFlagUnderItsBareName", {}, {"-io_buffer_size", "200m"}, true, "0031-308",
     {"io_buffer_size", "200m"}, {"-io_buffer_size", "MP_IO_BUFFER_SIZE"}},
    {"IoBufferSizePlainNumberUnderTheBareName", {"MP_IO_BUFFER_SIZE=134217729"}, {}, true,
     "0031-308", {"io_buffer_size", "134217729"}, {"MP_IO_BUFFER_SIZE"}},
    {"TbuffsizeRangeNamesTheVariable", {"MP_TBUFFSIZE=5000M"}, {}, true, "0031-101",
     {"MP_TBUFFSIZE"}, {}},
    {"WaitModeUnderTheVariable", {}, {"-wait_mode", "spin"}, true, "0031-308",
     {"MP_WAIT_MODE", "spin"}, {"-wait_mode"}},
    {"RetryCountValue", {"MP_RETRYCOUNT=-1"}, {}, false, "0031-806", {"-1"}, {}},
    {"TaskAffinityEnvironmentWholeValue", {"MP_TASK_AFFINITY=1,-5"}, {}, false, "0031-308",
     {"MP_TASK_AFFINITY", "1,-5"}, {}},
    {"TaskAffinityFlagNamesTheEntry", {}, {"-task_affinity", "0,x", "y"}, false, "0031-308",
     {"-task_affinity", "0,x"}, {}},
    {"MsgApiItemWithoutItsBlanks", {"MP_MSG_API=mpi, bogus "}, {}, false, "0031-308",
     {"MP_MSG_API", "\"bogus\""}, {}},
    {"DevtypeFlagUnderTheVariable", {}, {"-devtype", "eth"}, true, "0031-308",
     {"MP_DEVTYPE", "eth"}, {"-devtype"}},
    {"ClockSourceUnderTheFlag", {}, {"-clock_source", "gps"}, true, "0031-308",
     {"-clock_source", "gps"}, {}},
    {"CorefileFormatValue", {"MP_COREFILE_FORMAT=abc"}, {}, true, "0031-019", {"abc"}, {}},
    {"CorefileFormatEmptyFlag", {}, {"-corefile_format", ""}, true, "0031-308",
     {"corefile_format"}, {"-corefile_format"}},
};
// The tests appear as Args/DiagnosticArguments.Case/ followed by the name of the row.
INSTANTIATE_TEST_SUITE_P(Args, DiagnosticArguments, testing::ValuesIn(kArgCases),
                         arg_case_name);

// --- the version request ----------------------------------------------------------------------

class VersionRequest : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp replaces the six X characters in
    // place.
    char dir_template[] = "/tmp/zul_settings_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    // Copied only after mkdtemp succeeded, so the member never holds the unfilled template.
    dir_ = dir_template;
    // A blank and a semicolon in the path: the shell must get it as a name, not as words.
    script_dir_ = dir_ + "/a b;c";
    ASSERT_EQ(mkdir(script_dir_.c_str(), 0700), 0);
    script_ = script_dir_ + "/vorpms";
    // The stream is a temporary that closes the file at the end of this statement, before the
    // script is run. The script records how many arguments it received and exits with 3, so that a
    // test expecting 0 also shows that the script's status is not passed on.
    std::ofstream(script_) << "#!/bin/sh\necho ran \"$#\" > \"$ZUL_MARK\"\nexit 3\n";
    // A file made by ofstream has no execute permission, and without it the script could not be
    // started by its path.
    ASSERT_EQ(chmod(script_.c_str(), 0700), 0);
    // Only the name is set here. The file comes into being when the script runs, which makes its
    // content the proof that it did.
    mark_ = dir_ + "/mark";
  }
  // The error_code form of remove_all does not throw, so a failed removal is reported as a test
  // failure that names the directory left behind.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ASSERT_FALSE(ec) << dir_ << ": " << ec.message();
  }
  // Gives an empty string when the file does not exist, so a script that never ran shows up as a
  // mismatch with "ran 0". getline drops the newline that echo adds.
  std::string read_mark() const {
    std::ifstream in(mark_);
    std::string s;
    std::getline(in, s);
    return s;
  }

  // Everything lies under dir_, so removing that one directory cleans up the script and the mark
  // as well.
  std::string dir_, script_dir_, script_, mark_;
};

TEST_F(VersionRequest, OnlyArgumentRunsTheScriptAndEndsWithZero) {
  probe::Options o;
  // It must be the only argument: with another behind it "-v" is left in the vector as an ordinary
  // argument, which DashVWithMoreArgumentsIsNotAVersionRequest checks.
  o.args = {"-v"};
  // The script finds its output file through this variable, so the parse has to pass the
  // environment on to it.
  o.env = {"ZUL_MARK=" + mark_};
  o.version_script = script_;
  const probe::Run r = probe::run(o);
  // Zero although the script exits with 3.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the process ended inside the parse
  // The 0 is the script's own argument count. Together with the blank and the semicolon in its
  // path it shows that the shell took the whole path as one command word and added nothing to it.
  EXPECT_EQ(read_mark(), "ran 0");
}

// The request ends the process with success whether or not the script can be run.
TEST_F(VersionRequest, MissingScriptStillEndsWithZero) {
  probe::Options o;
  o.args = {"-v"};
  // Lies in the fresh directory, where SetUp made no such file, so it is certain to be missing.
  o.version_script = dir_ + "/absent";
  // Set here and not in the test above, so between them the two tests cover the request in both
  // modes.
  o.child = true;
  const probe::Run r = probe::run(o);
  EXPECT_EQ(r.status, 0);
  // No setting lines, so the process ended in the parse here too. Standard error is not compared,
  // because the shell may complain there about the missing file in its own words.
  EXPECT_EQ(r.out, "");
}

}  // namespace
