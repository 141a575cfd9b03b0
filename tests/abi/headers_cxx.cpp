// The public headers compile as C++ and declare their names with C linkage.
#include "zul/zul.h"

int main() {
  int word = 0;
  return _check_lock(&word, 0, 1);
}
