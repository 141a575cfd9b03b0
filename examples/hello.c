/* hello: every task of the job says which one it is.
   Build:  cc hello.c $(pkg-config --cflags --libs zul) -o hello
   Run:    zul -procs 4 -labelio yes ./hello */
#include <stdio.h>

#include <zul/zul.h>

int main(void) {
  int ntasks = 0;
  int task = 0;
  _mp_environ(&ntasks, &task);
  printf("hello from task %d of %d\n", task, ntasks);
  return 0;
}
