/* A program that calls nothing of the library: libzul.so must still be loaded, since it does
   its work from its initialiser before main. */
int main(void) { return 0; }
