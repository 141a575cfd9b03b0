/* The public headers compile as C99 with every warning on. */
#include "zul/zul.h"

int main(void) { return 0; }
