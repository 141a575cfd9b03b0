// Temporary: stands in for the message subsystem until it lands.
#include <stdarg.h>
#include "common/export.h"
#include "zul/messages.h"
ZUL_EXPORT_VAR constinit zul_catalog* zul_cat = nullptr;
ZUL_EXPORT int _sayMessage_noX(int, zul_catalog*, int, ...) { return 0; }
