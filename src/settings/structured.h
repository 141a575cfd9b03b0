// Settings that do not fit one rule kind: lists gathered from several arguments, several
// variables at once, and the settings that end the parse.
#pragma once

#include "settings/parse.h"

namespace zul::settings {

// Value readers, used by the environment row and the flag alike.
Outcome retry_value(Parse& p, Form form, const Diag& d, const char* label, char* value);
Outcome io_buffer_value(Parse& p, Form form, const Diag& d, const char* label, char* value);
Outcome instances_value(Parse& p, Form form, const Diag& d, const char* label, char* value);

// Environment rows: value is null when the variable is absent. True ends the parse.
bool task_affinity_env(Parse& p, const EnvRow& row, char* value);
bool msg_api_env(Parse& p, const EnvRow& row, char* value);
bool rdma_count_env(Parse& p, const EnvRow& row, char* value);
bool corefile_format_env(Parse& p, const EnvRow& row, char* value);
bool batch_env(Parse& p, const EnvRow& row, char* value);

// Flags: the scan is on the value entry; each removes what it consumes. True ends the parse.
bool task_affinity_flag(Parse& p, Scan& s, const FlagRow& f);
bool msg_api_flag(Parse& p, Scan& s, const FlagRow& f);
bool rdma_count_flag(Parse& p, Scan& s, const FlagRow& f);
bool corefile_format_flag(Parse& p, Scan& s, const FlagRow& f);

}  // namespace zul::settings
