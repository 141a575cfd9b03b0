/* Preloaded into a task: the allocation whose number (counted from 1 over malloc, calloc and
   realloc of the whole process, in every thread) is ZUL_FAIL_ALLOCATION fails with ENOMEM, and
   so does every one of more than ZUL_FAIL_ALLOCATION_ABOVE bytes; every other one is the C
   library's own. Writes "allocations=N" to descriptor 2 at the end
   of the process when ZUL_COUNT_ALLOCATIONS is set, so a test knows how far k must go. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);

static long g_fail_at = -1; /* -1: not read yet, 0: fail nothing */
static long g_fail_above = 0; /* 0: no size fails */
static long g_count = 0;

static long decimal(const char* text) {
  long n = 0;
  while (text != NULL && *text >= '0' && *text <= '9') n = n * 10 + (*text++ - '0');
  return n;
}

/* getenv allocates nothing, so it is safe here. */
static int this_one_fails(size_t size) {
  if (__atomic_load_n(&g_fail_at, __ATOMIC_RELAXED) < 0) {
    __atomic_store_n(&g_fail_above, decimal(getenv("ZUL_FAIL_ALLOCATION_ABOVE")),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&g_fail_at, decimal(getenv("ZUL_FAIL_ALLOCATION")), __ATOMIC_RELAXED);
  }
  const long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_RELAXED);
  const long above = __atomic_load_n(&g_fail_above, __ATOMIC_RELAXED);
  const int too_big = above > 0 && size > (size_t)above;
  if (!too_big && n != __atomic_load_n(&g_fail_at, __ATOMIC_RELAXED)) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return this_one_fails(size) ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return this_one_fails(count * size) ? NULL : __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  return this_one_fails(size) ? NULL : __libc_realloc(block, size);
}

__attribute__((destructor)) static void report_count(void) {
  if (getenv("ZUL_COUNT_ALLOCATIONS") == NULL) return;
  char line[48] = "allocations=";
  char digits[24];
  int n = 0;
  long v = __atomic_load_n(&g_count, __ATOMIC_RELAXED);
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  size_t at = strlen(line);
  while (n > 0) line[at++] = digits[--n];
  line[at++] = '\n';
  if (write(2, line, at) < 0) _exit(98);
}
