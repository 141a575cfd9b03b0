/* A program that does nothing. Linked with libzul.so it still goes through the library's whole
   start-up handshake and exit protocol under zul; built without it, it is the plain program the
   bare launch starts. */
int main(void) { return 0; }
