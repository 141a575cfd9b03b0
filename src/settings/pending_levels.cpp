// Temporary: weak stand-ins for the two message-level setters until the message subsystem
// lands; its definitions replace these at link time.
#include "common/export.h"
#include "zul/messages.h"

ZUL_EXPORT __attribute__((weak)) int setMessageLevel_noX(int) { return 0; }
ZUL_EXPORT __attribute__((weak)) int setDebugLevel_noX(int) { return 0; }
