// A task program for the held-output tests, linked with the real libzul.so: every task writes
// EARLY lines "task T early I" at once, waits PAUSE_MS, then writes about BULK bytes of lines
// "task T bulk I", and exits 0. Written straight to descriptor 1, so that no flush of the
// library's has a say in when the bytes leave.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zul/zul.h"

namespace {

void write_all(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(1, bytes.data() + at, bytes.size() - at);
    if (n <= 0) _exit(3);
    at += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int size = 0, task = 0;
  _mp_environ(&size, &task);
  if (argc < 4) {
    fprintf(stderr, "held_task: EARLY PAUSE_MS BULK\n");
    return 2;
  }
  const int early = atoi(argv[1]);
  const long bulk = atol(argv[3]);
  std::string text;
  for (int i = 0; i < early; ++i) text += "task " + std::to_string(task) + " early " + std::to_string(i) + "\n";
  write_all(text);
  usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
  text.clear();
  for (long i = 0; static_cast<long>(text.size()) < bulk; ++i)
    text += "task " + std::to_string(task) + " bulk " + std::to_string(i) + "\n";
  write_all(text);
  return 0;
}
