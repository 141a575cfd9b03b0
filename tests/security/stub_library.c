/* Stand-ins for the cluster security libraries: every function returns its entry number in
   its table, so a test can tell by calling an entry that it was bound to the right name.
     STUB_SEC                the 13 security functions
     STUB_LACK_USER_VALID    ... without sec_user_valid
     STUB_UNRESOLVED         ... one of them needing a function no library defines
     STUB_CU                 the 4 common-utilities functions */
#ifdef STUB_UNRESOLVED
int zul_test_function_nobody_defines(void);
#define BODY(n) { return zul_test_function_nobody_defines() + (n); }
#else
#define BODY(n) { return (n); }
#endif

#ifdef STUB_SEC
int sec_complete_sec_context(void) BODY(0)
int sec_create_id_context(void) BODY(1)
int sec_end(void) BODY(2)
int sec_end_context(void) BODY(3)
int sec_get_auth_methods(void) BODY(4)
int sec_login_as_service(void) BODY(5)
int sec_receive_sec_context(void) BODY(6)
int sec_reconcile_auth_methods(void) BODY(7)
int sec_release_buffer(void) BODY(8)
int sec_setup_socket(void) BODY(9)
int sec_start(void) BODY(10)
int sec_start_sec_context(void) BODY(11)
#ifndef STUB_LACK_USER_VALID
int sec_user_valid(void) BODY(12)
#endif
#endif

#ifdef STUB_CU
int cu_get_errmsg_1(void) BODY(0)
int cu_get_error_1(void) BODY(1)
int cu_rel_errmsg_1(void) BODY(2)
int cu_rel_error_1(void) BODY(3)
#endif
