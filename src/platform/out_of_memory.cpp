// The out-of-memory rule and the allocation helpers that apply it.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "platform/alloc.h"
#include "platform/lock_word.h"
#include "zul/messages.h"
#include "zul/platform.h"

ZUL_EXPORT_VAR constinit void* free_when_memory_exhausted = nullptr;
ZUL_EXPORT_VAR constinit int mem_exhausted_lock = 0;

namespace zul {
namespace {

constexpr size_t kReserveSize = 4096;

// The thread inside the rule (zero when none), so that a failure during its own report ends
// the process at once instead of waiting for a word it holds itself. Only the holder of
// mem_exhausted_lock writes it; any thread may read it, hence the atomic accesses.
constinit pthread_t g_reporter{};

// The thread that called exit for the rule. The exit handlers run once, in that thread: a
// second thread in them at the same time would run the C library's exit processing twice.
constinit int g_exit_taken = 0;
constinit pthread_t g_exiting{};

bool is_this_thread(const pthread_t& slot) noexcept {
  const pthread_t who = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
  return who != pthread_t{} && pthread_equal(who, pthread_self()) != 0;
}

bool this_thread_is_reporting() noexcept { return is_this_thread(g_reporter); }

// The first thread through ends the process with exit. A later failure in that same thread
// comes from one of its own exit handlers: its exit goes on from there, as a nested exit does.
// Any other thread waits here, never returning into the program, until that exit is done.
[[noreturn]] void end_process() noexcept {
  if (__atomic_exchange_n(&g_exit_taken, 1, __ATOMIC_ACQ_REL) == 0) {
    __atomic_store_n(&g_exiting, pthread_self(), __ATOMIC_RELEASE);
    exit(1);
  }
  if (is_this_thread(g_exiting)) exit(1);
  for (;;) pause();
}

void report(const AllocSite& site) noexcept {
  if (site.label != nullptr) {
    fprintf(stderr, "Error:-%s:%d- fail to malloc for (%s).\n", site.file, site.line, site.label);
  } else {
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-000"), site.file, site.line);
  }
}

}  // namespace

void out_of_memory(const AllocSite& site) noexcept {
  if (this_thread_is_reporting()) _exit(1);
  take_lock_word(&mem_exhausted_lock, kMemExhaustedRetryUs);
  __atomic_store_n(&g_reporter, pthread_self(), __ATOMIC_RELEASE);
  if (void* reserve = free_when_memory_exhausted) {
    free(reserve);
    free_when_memory_exhausted = nullptr;
    report(site);
  }
  __atomic_store_n(&g_reporter, pthread_t{}, __ATOMIC_RELEASE);
  release_lock_word(&mem_exhausted_lock);
  end_process();
}

void* allocate(size_t size, const AllocSite& site) noexcept {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) out_of_memory(site);
  return p;
}

void* reallocate(void* block, size_t size, const AllocSite& site) noexcept {
  void* p = realloc(block, size == 0 ? 1 : size);
  if (p == nullptr) out_of_memory(site);
  return p;
}

char* duplicate(const char* text, const AllocSite& site) noexcept {
  const size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(allocate(n, site));
  memcpy(p, text, n);
  return p;
}

void allocate_reserve() noexcept {
  if (free_when_memory_exhausted != nullptr) return;
  void* reserve = malloc(kReserveSize);
  if (reserve == nullptr) out_of_memory(ZUL_SITE);
  free_when_memory_exhausted = reserve;
}

}  // namespace zul
