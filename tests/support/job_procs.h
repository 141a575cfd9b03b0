// What a whole-job test sees of the job's processes in /proc. Every process of a job started
// with a mark (job_mark) carries it in its environment, whoever started it: zul, zuld, the
// tasks and what they start in turn. A job is over when no live process carries its mark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {

// The environment variable that carries the mark.
inline constexpr const char kMarkVariable[] = "ZUL_TEST_JOB_MARK";

// A mark no other job of this test program has.
std::string job_mark();
// Adds the mark to a job's environment.
void mark_job(ZulOptions& o, const std::string& mark);
// Live processes (not zombies) with the mark in their environment.
std::vector<pid_t> marked_processes(const std::string& mark);
// Waits up to `wait` for the last marked process to go; fails naming those left.
::testing::AssertionResult nothing_left(const std::string& mark, Millis wait = Millis(3000));

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent);
// Whether the process exists and is not a zombie.
bool running(pid_t pid);
// Whether the process holds a socket open (zul holds one per daemon's link until it ends).
bool holds_a_socket(pid_t pid);
// The resident memory of a process in KiB, or -1.
long resident_kib(pid_t pid);

// What zul or zuld may hold resident while a task floods it or nobody reads what it passes on.
// A sanitizer's shadow memory and its records of freed blocks are resident too: the bound is
// wider there (the largest peaks seen were zul's with 32 MiB of device records, 68 MiB under
// ASan and 195 MiB under TSan), still far below what an unbounded queue reaches in the same
// time.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentBoundKib = 128 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr long kResidentBoundKib = 256 * 1024;
#else
constexpr long kResidentBoundKib = 64 * 1024;
#endif

}  // namespace zul::test
