// A task program linked with the real libzul.so that prints, on one line, the arguments its
// main receives after the library's start-up scan: "args" and each argument in brackets.
#include <stdio.h>

int main(int argc, char** argv) {
  printf("args");
  for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
  printf("\n");
  return 0;
}
