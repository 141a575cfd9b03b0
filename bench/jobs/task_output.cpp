// A task of the output benchmark: whole lines on standard output, the same bytes the bare
// fan-in's writers send, then the ordinary exit through the library.
//
//   task_output MIB LINE
#include <stdlib.h>

#include "lines.h"
#include "zul/zul.h"

int main(int argc, char** argv) {
  int size = 0, task = 0;
  _mp_environ(&size, &task);
  const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 64;
  const size_t line = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 80;
  return zul_bench::write_lines(1, task, mib << 20, line) ? 0 : 1;
}
