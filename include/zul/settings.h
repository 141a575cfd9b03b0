/* Job settings: value scanning, settings variables and the argument parse. */
#ifndef ZUL_SETTINGS_H
#define ZUL_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* --- settings variables ---------------------------------------------------------------------
   Filled once by pm_parse_args at start-up and only read afterwards. Texts are NUL-terminated
   or null; INT_MIN (-2147483648) means "not set" where a setting uses it. Initial values are
   given beside each name. */

extern int mp_procs;             /* 1; MP_PROCS, number of tasks */
extern int procs_set;            /* 0; 1 once MP_PROCS or -procs was seen */
extern char *mp_tmpdir;          /* null; MP_TMPDIR */
extern char *mp_tracedir;        /* null; MP_TRACEDIR */
extern char *mp_hostfile;        /* "./host.list"; MP_HOSTFILE */
extern char *mp_tracefile;       /* null; MP_TRACEFILE */
extern int mp_infolevel;         /* 1; MP_INFOLEVEL */
extern int mp_quil_trace_level;  /* 0; MP_QUIL_TRACE_LEVEL */
extern int mp_tracelevel;        /* 0; MP_TRACELEVEL */
extern int mp_retry;             /* 0; MP_RETRY */
extern int retry_wait;           /* 0; 1 when MP_RETRY or -retry was the word wait */
extern int mp_pmlights;          /* 0; MP_PMLIGHTS */
extern int mp_usrport;           /* 0; MP_USRPORT */
extern int mp_samplefreq;        /* 0; MP_SAMPLEFREQ */
extern char *mp_tbuffwrap;       /* null; MP_TBUFFWRAP as a word */
extern int mp_twrap;             /* 0; MP_TBUFFWRAP as 1 (yes) or 0 (no) */
extern int mp_io_buffer_size;    /* 0; MP_IO_BUFFER_SIZE in bytes (suffixed form only).
                                    Products of 2 GiB and more wrap; read it as unsigned. */
extern int letter;               /* 0; 1 when the last I/O buffer size had a non-digit */
extern char cp_save[80];         /* empty; last MP_INSTANCES or MP_IO_BUFFER_SIZE text */
extern int mp_io_errlog;         /* 0; MP_IO_ERRLOG */
extern int mp_tbuffsize;         /* 0; MP_TBUFFSIZE in bytes */
extern int mp_ttempsize;         /* 0; MP_TTEMPSIZE in bytes */
extern int mp_resd;              /* -1; MP_RESD: 1 yes, 0 no, -1 not given */
extern int mp_batch;             /* 0; 1 when QJOBSBATCH says yes */
extern char *mp_euilib;          /* "ip"; MP_EUILIB */
extern int euilib_set;           /* 0; 1 once MP_EUILIB or -euilib was seen */
extern char *mp_euidevice;       /* null; MP_EUIDEVICE */
extern int euidevice_set;        /* 0; 1 once MP_EUIDEVICE or -euidevice was seen */
extern char *mp_vtlibpath;       /* null; MP_VTLIBPATH */
extern int mp_newjob;            /* 0; MP_NEWJOB */
extern int mp_pmdlog;            /* 0; MP_PMDLOG */
extern char *mp_savehostfile;    /* null; MP_SAVEHOSTFILE */
extern char *mp_cmdfile;         /* null; MP_CMDFILE */
extern int mp_stdoutmode;        /* 0; -2 ordered, -3 unordered, 0 or more a task number */
extern int mp_stdinmode;         /* 0; -1 all tasks, -9 none, 0 or more a task number */
extern int mp_labelio;           /* 0; MP_LABELIO */
extern char *mp_euilibpath;      /* null; MP_EUILIBPATH */
extern int mp_pgmmodel;          /* 0; 1 SPMD, 0 MPMD */
extern int mp_retrycount;        /* 0; MP_RETRYCOUNT */
extern char *mp_rmpoolname;      /* null; MP_RMPOOL */
extern int mp_cpu_use;           /* 0; 4 unique, 8 multiple, 0 not given */
extern int mp_adapter_use;       /* 0; 1 dedicated, 2 shared, 0 not given */
extern int mp_pulse;             /* 0; MP_PULSE */
extern char *mp_coredir;         /* null; MP_COREDIR */
extern char *mp_profdir;         /* null; MP_PROFDIR */
extern char *mp_task_affinity;   /* null; the -task_affinity entry */
extern int mp_mcm_list_used;     /* INT_MIN; 1 once a task affinity number or list was seen */
extern int mp_msg_api;           /* 0; bits: 1 mpi, 2 quil, 4 mpi_quil */
extern int msg_api_set;          /* 0; 1 once MP_MSG_API or -msg_api supplied a value */
extern char *mp_instances;       /* null; "MAX" or a number, as supplied */
extern int instances_set;        /* 0; 1 once an instances value was seen */
extern char *mp_devtype;         /* null; the device type, upper-cased */
extern int mp_ack_thresh;        /* 0; MP_ACK_THRESH */
extern int mp_udp_packet_size;   /* 0; MP_UDP_PACKET_SIZE */
extern int mp_rexmit_buf_size;   /* 0; MP_REXMIT_BUF_SIZE */
extern int mp_rexmit_buf_cnt;    /* 0; MP_REXMIT_BUF_CNT */
extern int mp_use_bulk_xfer;     /* 0; MP_USE_BULK_XFER */
extern int mp_priority_log;      /* 0; MP_PRIORITY_LOG */
extern int mp_priority_ntp;      /* 0; MP_PRIORITY_NTP */
extern int mp_rdma_count_mpi;    /* INT_MIN; first RDMA count */
extern int mp_rdma_count_quil;   /* INT_MIN; second RDMA count (a single count goes here) */
extern int mp_use_isfifo;        /* 0; MP_USE_ISFIFO */
extern int mp_debug_notimeout;   /* 0; MP_DEBUG_NOTIMEOUT */
extern int mp_nodes;             /* INT_MIN; MP_NODES */
extern int mp_tasks_per_node;    /* INT_MIN; MP_TASKS_PER_NODE */
extern char *mp_qjfile;          /* null; MP_QJFILE */
extern char *mp_save_qjfile;     /* null; MP_SAVE_QJFILE */
extern char *mp_ionodefile;      /* null; MP_IONODEFILE */
extern char *mp_corefile_format; /* null; a core-file format is always refused */
extern int mp_corefile_sigterm;  /* 0; MP_COREFILE_SIGTERM */
extern int mp_noarglist;         /* 0; MP_NOARGLIST: 1 turns flag recognition off */
extern int mp_fence;             /* 0; non-zero keeps the fence argument in the vector */

/* Exported for the other components of the task process; the library never touches them. */
extern int mp_rmpool;            /* INT_MIN */
extern int mp_rmlib;             /* 0 */
extern int mp_bulk_min_msg_size; /* 0 */
extern int mp_thread_stacksize;  /* 0 */
extern int mp_devnum;            /* 0 */
extern int mp_euidevelop;        /* 0 */
extern int mp_restart_tag;       /* 0 */

/* --- value scanning -------------------------------------------------------------------------
   Checks return 0 when the value is good and 1 when it is bad. A null argument 1 or 2 of a
   diagnostic is printed as "". Heap copies and environment entries are never freed. */

/* Removes (remove != 0) or steps over the entry at *index of vector. count is the length of
   the vector at the start of the scan; entries index+1..count move one place down, so the
   vector stays null-terminated. Both forms take one from *remaining. */
void pm_delete_arg(int remove, int *index, int *remaining, int count, char **vector);

/* Copies the leading digit run of text (an optional '+' then digits) into digits, which must
   hold strlen(text)+1 bytes, and stores the size letter behind it in *suffix. Accepts only a
   letter among letter1..letter3 that is K, M or G, followed by nothing or one 'B'. */
int pm_scan_str(const char *text, char letter1, char letter2, char *suffix, char *digits);
int pm_scan_str3(const char *text, char letter1, char letter2, char letter3, char *suffix,
                 char *digits);

/* number x the multiplier of suffix (K, M, G) into *result, at most 4 GiB and above 0;
   formed in 32 bits, so products of 2 GiB and more wrap. *result is untouched on rejection. */
int pm_checkit(int number, char suffix, int *result);
/* The same in 64 bits, with no limit and no sign check. */
int pm_checkll(int number, char suffix, long long *result);

/* A plain decimal number (0 or the range-error code), or a size with K or M (G for pm_atoll).
   text is upper-cased in place when it is not all digits. */
int pm_atoi(char *text, int *result);
int pm_atoll(char *text, long long *result);

/* Upper-cases text in place; null is ignored. */
void uppers(char *text);

/* A decimal integer with an optional sign within low..high. A well-formed number is stored even
   when out of range. Invalid: writes message msgnum (ERROR) unless msgnum is -1. */
int pm_check_int(const char *text, int low, int high, int *result, int msgnum,
                 const char *arg1, const char *arg2);
/* pm_check_int, then name=text into the environment when valid and name is not null;
   *given = 1 in both cases. */
int pm_getCL_int(const char *text, int low, int high, int *result, int *given,
                 const char *name, int msgnum, const char *arg1, const char *arg2);

/* A yes/no word: the first three characters, upper-cased, are "YES" or "NO". *value gets 1 or
   0, *copy a heap copy of the word in upper case. Invalid: writes message msgnum. */
int pm_check_bool(const char *text, int *value, char **copy, int msgnum, const char *arg1,
                  const char *arg2);
/* *given = 1 and *text_out = text (not copied); then as pm_check_bool, writing name=YES or
   name=NO when valid and name is given. Invalid: writes message msgnum unless it is -1. */
int pm_getCL_bool(char *text, char **text_out, int *value, const char *name, int *given,
                  int msgnum, const char *arg1, const char *arg2);

/* *destination = a new heap copy of text. */
void pm_store_EV(const char *text, char **destination);
/* Puts a new heap block "name=value" into the environment. */
void pm_putenv(const char *name, const char *value);
/* Sets the message and debug levels from an information level (0..6; others act as 4). */
void pm_set_msglevels(int infolevel);

/* --- the argument parse ---------------------------------------------------------------------
   Takes the launcher's flags out of argv (remove != 0; 0 steps over them), then reads the MP_
   environment variables that no flag supplied. Returns 0, -1 when errors were counted, or 1
   when the parse ended early. "-v" as the only argument runs the version script and ends the
   process with status 0. */
int pm_parse_args(int *argc, char **argv, int remove);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SETTINGS_H */
