// The settings variables with their load-time values. pm_parse_args fills them at start-up;
// the other components of the task process read them by name.
#include <limits.h>

#include "common/export.h"
#include "zul/settings.h"

namespace {
// Writable homes for the two text settings that start non-null; the variables are char* and
// a reader may expect the texts to live as long as the process.
constinit char initial_hostfile[] = "./host.list";
// Three bytes, exactly the text and its terminator; a longer value has to be set by repointing
// mp_euilib, not by writing here.
constinit char initial_euilib[] = "ip";
}  // namespace

// constinit requires a constant initialiser, so these values are in place before any dynamic
// initialisation runs, and a constructor in another source file can already read them.
ZUL_EXPORT_VAR constinit int mp_procs = 1;
ZUL_EXPORT_VAR constinit int procs_set = 0;
ZUL_EXPORT_VAR constinit char* mp_tmpdir = nullptr;
ZUL_EXPORT_VAR constinit char* mp_tracedir = nullptr;
// Starts in static storage, so it must not be passed to free while it still has this value.
ZUL_EXPORT_VAR constinit char* mp_hostfile = initial_hostfile;
ZUL_EXPORT_VAR constinit char* mp_tracefile = nullptr;
ZUL_EXPORT_VAR constinit int mp_infolevel = 1;
ZUL_EXPORT_VAR constinit int mp_quil_trace_level = 0;
ZUL_EXPORT_VAR constinit int mp_tracelevel = 0;
ZUL_EXPORT_VAR constinit int mp_retry = 0;
// Set to 1 when the retry value is the word WAIT, which also stores -9999999 in mp_retry. Typing
// that number stores the same value but leaves this at 0.
ZUL_EXPORT_VAR constinit int retry_wait = 0;
ZUL_EXPORT_VAR constinit int mp_pmlights = 0;
ZUL_EXPORT_VAR constinit int mp_usrport = 0;
ZUL_EXPORT_VAR constinit int mp_samplefreq = 0;
ZUL_EXPORT_VAR constinit char* mp_tbuffwrap = nullptr;
ZUL_EXPORT_VAR constinit int mp_twrap = 0;
ZUL_EXPORT_VAR constinit int mp_io_buffer_size = 0;
// Rewritten by io_buffer_value: 0 for a value of digits only, 1 otherwise, as for "64K".
ZUL_EXPORT_VAR constinit int letter = 0;
// Scratch shared by io_buffer_value, which keeps the text as typed, and instances_value, which
// upper-cases it. Its content lasts only until the next of these calls; texts over 79 characters
// are not copied.
ZUL_EXPORT_VAR constinit char cp_save[80] = {};
ZUL_EXPORT_VAR constinit int mp_io_errlog = 0;
ZUL_EXPORT_VAR constinit int mp_tbuffsize = 0;
ZUL_EXPORT_VAR constinit int mp_ttempsize = 0;
ZUL_EXPORT_VAR constinit int mp_resd = -1;
// batch_env derives this from QJOBSBATCH: 1 when that begins with 'Y' or 'y', otherwise 0.
ZUL_EXPORT_VAR constinit int mp_batch = 0;
ZUL_EXPORT_VAR constinit char* mp_euilib = initial_euilib;
ZUL_EXPORT_VAR constinit int euilib_set = 0;
ZUL_EXPORT_VAR constinit char* mp_euidevice = nullptr;
ZUL_EXPORT_VAR constinit int euidevice_set = 0;
ZUL_EXPORT_VAR constinit char* mp_vtlibpath = nullptr;
ZUL_EXPORT_VAR constinit int mp_newjob = 0;
ZUL_EXPORT_VAR constinit int mp_pmdlog = 0;
ZUL_EXPORT_VAR constinit char* mp_savehostfile = nullptr;
ZUL_EXPORT_VAR constinit char* mp_cmdfile = nullptr;
ZUL_EXPORT_VAR constinit int mp_stdoutmode = 0;
ZUL_EXPORT_VAR constinit int mp_stdinmode = 0;
ZUL_EXPORT_VAR constinit int mp_labelio = 0;
ZUL_EXPORT_VAR constinit char* mp_euilibpath = nullptr;
ZUL_EXPORT_VAR constinit int mp_pgmmodel = 0;
ZUL_EXPORT_VAR constinit int mp_retrycount = 0;
ZUL_EXPORT_VAR constinit char* mp_rmpoolname = nullptr;
ZUL_EXPORT_VAR constinit int mp_cpu_use = 0;
ZUL_EXPORT_VAR constinit int mp_adapter_use = 0;
ZUL_EXPORT_VAR constinit int mp_pulse = 0;
ZUL_EXPORT_VAR constinit char* mp_coredir = nullptr;
ZUL_EXPORT_VAR constinit char* mp_profdir = nullptr;
// The flag stores the argument entry's own pointer here, not a copy; for a list spread over
// several arguments it is the last one taken.
ZUL_EXPORT_VAR constinit char* mp_task_affinity = nullptr;
// Becomes 1 for an affinity value other than SNI or MCM. Compare with 1: INT_MIN is non-zero too,
// so a plain truth test would also accept the unset state.
ZUL_EXPORT_VAR constinit int mp_mcm_list_used = INT_MIN;
// Bit set: 1 for MPI, 2 for QUIL, 4 for MPI_QUIL. The flag adds to what is already here, so 1
// followed by "quil" gives 3.
ZUL_EXPORT_VAR constinit int mp_msg_api = 0;
// Stays 0 when the environment row falls back to MPI, which tells that default from a supplied
// value.
ZUL_EXPORT_VAR constinit int msg_api_set = 0;
// Kept as text because "MAX" is valid beside the numbers 1 to 134217728.
ZUL_EXPORT_VAR constinit char* mp_instances = nullptr;
ZUL_EXPORT_VAR constinit int instances_set = 0;
ZUL_EXPORT_VAR constinit char* mp_devtype = nullptr;
ZUL_EXPORT_VAR constinit int mp_ack_thresh = 0;
ZUL_EXPORT_VAR constinit int mp_udp_packet_size = 0;
ZUL_EXPORT_VAR constinit int mp_rexmit_buf_size = 0;
ZUL_EXPORT_VAR constinit int mp_rexmit_buf_cnt = 0;
ZUL_EXPORT_VAR constinit int mp_use_bulk_xfer = 0;
ZUL_EXPORT_VAR constinit int mp_priority_log = 0;
ZUL_EXPORT_VAR constinit int mp_priority_ntp = 0;
// INT_MIN marks a missing count, as valid ones start at 1. "4,8" puts 4 here and 8 in
// mp_rdma_count_quil; a single "4" goes to the latter.
ZUL_EXPORT_VAR constinit int mp_rdma_count_mpi = INT_MIN;
ZUL_EXPORT_VAR constinit int mp_rdma_count_quil = INT_MIN;
ZUL_EXPORT_VAR constinit int mp_use_isfifo = 0;
ZUL_EXPORT_VAR constinit int mp_debug_notimeout = 0;
ZUL_EXPORT_VAR constinit int mp_nodes = INT_MIN;
ZUL_EXPORT_VAR constinit int mp_tasks_per_node = INT_MIN;
ZUL_EXPORT_VAR constinit char* mp_qjfile = nullptr;
ZUL_EXPORT_VAR constinit char* mp_save_qjfile = nullptr;
ZUL_EXPORT_VAR constinit char* mp_ionodefile = nullptr;
ZUL_EXPORT_VAR constinit char* mp_corefile_format = nullptr;
ZUL_EXPORT_VAR constinit int mp_corefile_sigterm = 0;
ZUL_EXPORT_VAR constinit int mp_noarglist = 0;
ZUL_EXPORT_VAR constinit int mp_fence = 0;

ZUL_EXPORT_VAR constinit int mp_rmpool = INT_MIN;
ZUL_EXPORT_VAR constinit int mp_rmlib = 0;
ZUL_EXPORT_VAR constinit int mp_bulk_min_msg_size = 0;
ZUL_EXPORT_VAR constinit int mp_thread_stacksize = 0;
ZUL_EXPORT_VAR constinit int mp_devnum = 0;
ZUL_EXPORT_VAR constinit int mp_euidevelop = 0;
ZUL_EXPORT_VAR constinit int mp_restart_tag = 0;
