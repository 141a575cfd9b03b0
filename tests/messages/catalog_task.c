/* A task that does nothing of its own: start-up opens the catalog and prints the settings'
   diagnostics before main runs, and main's return ends the task through the exit request. */
int main(void) { return 0; }
