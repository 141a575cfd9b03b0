/*
 * A single static mask and flag carry the creator's affinity from start_beside_caller to give_up
 * or release, so thread starts must not overlap.
 */
#include "task/thread_placement.h"

#include <sched.h>

namespace zul::placement {
namespace {

cpu_set_t g_creator_mask;
// True only once g_creator_mask is filled and attr has been restricted.
bool g_placed = false;

}  // namespace

void start_beside_caller(pthread_attr_t* attr) noexcept {
  g_placed = false;
  const int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  if (pthread_getaffinity_np(pthread_self(), sizeof g_creator_mask, &g_creator_mask) != 0) return;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  g_placed = pthread_attr_setaffinity_np(attr, sizeof here, &here) == 0;
}

bool give_up(pthread_attr_t* attr) noexcept {
  if (!g_placed) return false;
  // Cleared so that release() does nothing on a thread created from the restored attr.
  g_placed = false;
  return pthread_attr_setaffinity_np(attr, sizeof g_creator_mask, &g_creator_mask) == 0;
}

void release() noexcept {
  if (g_placed) pthread_setaffinity_np(pthread_self(), sizeof g_creator_mask, &g_creator_mask);
}

void beside_caller(pthread_t thread) noexcept {
  const int cpu = sched_getcpu();
  // A number beyond cpu_set_t would leave the mask empty.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  pthread_setaffinity_np(thread, sizeof here, &here);
}

}  // namespace zul::placement
