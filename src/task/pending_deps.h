// TEMPORARY: declarations of pieces of other subsystems that have not landed yet. Each block
// goes as soon as its subsystem's header arrives; pending_deps.cpp holds the stand-ins.
#pragma once

#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/settings.h"
#include "zul/task.h"

extern "C" {
// services: the profiling directory
void exit_prof(void);
}
