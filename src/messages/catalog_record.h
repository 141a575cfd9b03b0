// The catalog record behind the opaque zul_catalog handle: made once by initMessage_noX, read
// by every numbered message, and marked closed (never freed) by closeMessage_noX.
#pragma once

#include <nl_types.h>
#include <stddef.h>
#include <stdint.h>

#include "zul/messages.h"

namespace zul::msg {

// Room for the candidate paths the search tried, each behind a line feed; its NUL included.
inline constexpr size_t kPrintStringSize = 512;

inline constexpr int kRecordOpen = 0;
inline constexpr int kRecordClosed = -1;

// The descriptor value that means "no catalog open" (what catopen returns on failure).
inline nl_catd no_catalog() noexcept { return reinterpret_cast<nl_catd>(static_cast<intptr_t>(-1)); }

}  // namespace zul::msg

struct zul_catalog {
  nl_catd catd;                // no_catalog() when no catalog is open
  char* cat_name;              // owned copy of the catalog file name
  int set_id;                  // message set of every lookup
  const char* const* names;    // the message-id table: number n is names[n-1]
  int cat_found;               // 1 when the search found the file
  char* nls_path;              // owned copy of NLSPATH as read ("" when unset)
  char print_string[zul::msg::kPrintStringSize];  // candidates tried, each after a line feed
  int status;                  // kRecordOpen, or kRecordClosed after closeMessage_noX
};
