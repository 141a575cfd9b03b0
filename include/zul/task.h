/* Task start-up and termination: signals, exit protocol, core-file directories. */
#ifndef ZUL_TASK_H
#define ZUL_TASK_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZUL_TASK_H */
