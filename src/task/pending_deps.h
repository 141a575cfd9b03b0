// TEMPORARY: declarations of pieces of other subsystems that have not landed yet. Each block
// goes as soon as its subsystem's header arrives; pending_deps.cpp holds the stand-ins.
#pragma once

#include "zul/messages.h"
#include "zul/task.h"

extern "C" {
// task state and core-file directory (task_state.cpp, coredir.cpp)
extern int exit_signal;
extern int pm_exit_value;
extern int taskid;
extern int mp_stdin_desc;
extern int mp_stdout_desc;
extern int mp_stderr_desc;
extern int child_ip_addr;
extern int mp_env[9];
extern int restartenabling;
int pm_make_coredir(void);
extern char newdirname[4097];
extern char curdirname[4097];
extern int core_dir_created;
// settings
extern int mp_procs;
extern int mp_infolevel;
extern char* mp_euilib;
extern char* mp_corefile_format;
void pm_putenv(const char* name, const char* value);
void pm_set_msglevels(int infolevel);
int pm_parse_args(int* argc, char** argv, int remove);
// channel
extern int mp_cntl_pipe_in;
extern int mp_cntl_pipe_out;
int pm_SSM_write(int fd, const void* data, int length, int type, int subtype, int third);
int pm_SSM_read(int fd, char** data, int* length, int* type, int* subtype, int* third);
int pm_cntl_pipe_select(void);
// services
int zul_unlock_all(void);
void exit_prof(void);
}

#ifndef SSM_CONTROL
#define SSM_CONTROL 5
#define SSM_EXIT_REQ 17
#define SSM_PID 26
#define SSM_STARTUP 47
#define SSM_THIRD_REQUEST (-1)
#define SSM_THIRD_NOTICE (-2)
#define SSM_STARTUP_CODE 4100
#endif
