// A task of the exchange benchmark: rounds of the UDP address exchange, each begun together
// at the finalize barrier, and each timed from before the deposit to the return of everyone's
// addresses. The times are printed at the end ("exchange ROUND TASK NS"), so no output
// travels while the exchanges are timed.
//
//   task_exchange ROUNDS
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "timing.h"
#include "zul/zul.h"

namespace {

// Rounds run first and not reported: the first requests fault pages in on every side.
constexpr int kWarmUp = 5;
// Instances counted from here, clear of the small numbers a diagnostic switch may single out.
constexpr int kFirstInstance = 1000;

int records_in(const char* reply) {
  int n = 0;
  for (const char* p = reply; *p != '\0'; ++p) n += *p == ';';
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 0, task = 0;
  _mp_environ(&size, &task);
  const int rounds = argc > 1 ? atoi(argv[1]) : 100;
  std::vector<double> ns;
  for (int r = 0; r < kWarmUp + rounds; ++r) {
    if (_mp_finalize_req() != 0) return 3;
    const double start = zul_bench::now_ns();
    _udp_init(kFirstInstance + r, "127.0.0.1", 20000 + task);
    char* reply = nullptr;
    _udp_info(kFirstInstance + r, 0, &reply);
    const double took = zul_bench::now_ns() - start;
    if (reply == nullptr || records_in(reply) != size) {
      fprintf(stderr, "task %d: round %d's reply holds not %d records: %s\n", task, r, size,
              reply == nullptr ? "(none)" : reply);
      return 4;
    }
    free(reply);
    if (r >= kWarmUp) ns.push_back(took);
  }
  for (size_t r = 0; r < ns.size(); ++r) printf("exchange %zu %d %.0f\n", r, task, ns[r]);
  return 0;
}
