// Temporary: stands in for the debug-line routine until the message subsystem lands.
#include "common/export.h"
#include "zul/messages.h"
ZUL_EXPORT void _sayDebug_noX(int, const char*, ...) {}
