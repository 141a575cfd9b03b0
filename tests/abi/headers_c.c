/* The public headers compile as C99 with every warning on; built once as strict C99 and once
   with _POSIX_C_SOURCE, where task.h also declares what needs the POSIX signal types. The
   declared sizes of the exported variables are checked here too (unevaluated, so nothing is
   linked). */
#include "zul/zul.h"

#define ZUL_CHECK(name, condition) typedef char name[(condition) ? 1 : -1]

ZUL_CHECK(mp_env_is_nine_ints, sizeof mp_env == 36);
ZUL_CHECK(msgtbl_has_every_id, sizeof zul_msgtbl == 948 * sizeof(const char *));
ZUL_CHECK(catname_has_ten_bytes, sizeof catname == 10);
ZUL_CHECK(lock_words_are_four_bytes,
          sizeof mp_sig_lock_atomic == 4 && sizeof pm_SSM_read_lock == 4 &&
              sizeof zul_lock_quick_lock == 4 && sizeof mem_exhausted_lock == 4);

#ifdef _POSIX_C_SOURCE
ZUL_CHECK(signal_sets_declared, sizeof always_block_set == sizeof(sigset_t) &&
                                    sizeof block_set == sizeof(sigset_t) &&
                                    sizeof async_siglist == sizeof(sigset_t));
ZUL_CHECK(signal_functions_declared,
          sizeof(pm_child_sig_handler(0, (siginfo_t *)0, (void *)0), 1) == sizeof(int) &&
              sizeof(pm_exit_resig(0, 0, (siginfo_t *)0), 1) == sizeof(int));
#endif

int main(void) { return 0; }
