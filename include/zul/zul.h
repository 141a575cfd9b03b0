/* The whole public interface of libzul.so. */
#ifndef ZUL_ZUL_H
#define ZUL_ZUL_H

#include "zul/platform.h"
#include "zul/messages.h"
#include "zul/channel.h"
#include "zul/settings.h"
#include "zul/task.h"
#include "zul/services.h"
#include "zul/security.h"

#endif /* ZUL_ZUL_H */
