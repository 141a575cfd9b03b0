/* Cluster security method and security-library binding. */
#ifndef ZUL_SECURITY_H
#define ZUL_SECURITY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of pm_sec_meth. */
#define ZUL_SEC_METH_HVSEC 1          /* "HVSEC", and both security libraries are installed */
#define ZUL_SEC_METH_COMPAT 2         /* "COMPAT" */
#define ZUL_SEC_METH_INVALID (-1)     /* no method line, or a line that is not one */
#define ZUL_SEC_METH_TWICE (-2)       /* more than one method line */
#define ZUL_SEC_METH_NO_FILE (-3)     /* the method file cannot be opened or read */
#define ZUL_SEC_METH_NO_LIBRARY (-4)  /* "HVSEC", but a security library is missing */

/* Entries of sec_dlsyms, the functions of the security library. */
#define ZUL_SEC_COMPLETE_SEC_CONTEXT 0
#define ZUL_SEC_CREATE_ID_CONTEXT 1
#define ZUL_SEC_END 2
#define ZUL_SEC_END_CONTEXT 3
#define ZUL_SEC_GET_AUTH_METHODS 4
#define ZUL_SEC_LOGIN_AS_SERVICE 5
#define ZUL_SEC_RECEIVE_SEC_CONTEXT 6
#define ZUL_SEC_RECONCILE_AUTH_METHODS 7
#define ZUL_SEC_RELEASE_BUFFER 8
#define ZUL_SEC_SETUP_SOCKET 9
#define ZUL_SEC_START 10
#define ZUL_SEC_START_SEC_CONTEXT 11
#define ZUL_SEC_USER_VALID 12
#define ZUL_SEC_DLSYMS_COUNT 13

/* Entries of cu_dlsyms, the functions of the common-utilities library. */
#define ZUL_CU_GET_ERRMSG_1 0
#define ZUL_CU_GET_ERROR_1 1
#define ZUL_CU_REL_ERRMSG_1 2
#define ZUL_CU_REL_ERROR_1 3
#define ZUL_CU_DLSYMS_COUNT 4

/* Handles of "/usr/lib/libhv_sec.so" and "/usr/lib/libhv_cu.so"; null until loaded, and null
   when loading failed. */
extern void *clsv_sec;
extern void *clsv_cu;
/* The bound function addresses, in the entry order above (malloc'ed; null until bound). The
   caller casts an entry to the function's own type before calling it. */
extern void **sec_dlsyms;
extern void **cu_dlsyms;

/* Reads "/etc/zul.security" and returns one of the ZUL_SEC_METH_ results. */
int pm_sec_meth(void);

/* Loads both security libraries and fills the tables. Returns 0 when every function is bound;
   1 when a library failed to load (no diagnostic, no tables); -1 when a function is missing
   ("0031-010" names it; the entries before it are filled, it and those after it are null). */
int dlopen_and_get_clsv_syms(void);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SECURITY_H */
