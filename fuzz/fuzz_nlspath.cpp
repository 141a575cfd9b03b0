// Feeds NLSPATH, LANG and LC_MESSAGES values (the input cut at its NUL bytes) into the catalog
// search and opening, then prints the catalog-not-found report into a small caller's buffer,
// where the search's texts meet the bounded copies.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "messages/catalog_record.h"
#include "owned_env.h"
#include "zul/messages.h"

namespace {

void set_or_unset(const char* name, const std::string* value) {
  if (value != nullptr) {
    zul_fuzz::set_owned(name, *value);
  } else {
    zul_fuzz::unset_owned(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Up to three values; a missing one leaves its variable unset.
  std::string values[3];
  int count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= size && count < 3; ++i) {
    if (i == size || data[i] == 0) {
      values[count++].assign(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  set_or_unset("NLSPATH", count > 0 ? &values[0] : nullptr);
  set_or_unset("LANG", count > 1 ? &values[1] : nullptr);
  set_or_unset("LC_MESSAGES", count > 2 ? &values[2] : nullptr);

  setMessageDestination_noX(0, ZUL_MSG_DEST_REPLACE);  // the search's explanations are noise here
  zul_catalog* cat = initMessage_noX(catname, 1, zul_msgtbl);

  char buffer[64];
  setMessageBuffer(buffer, sizeof buffer);
  setMessageDestination_noX(ZUL_MSG_TO_BUFFER, ZUL_MSG_DEST_REPLACE);
  _sayMessage_noX(ZUL_SEV_ERROR, cat, ZUL_MSG_0031_308, "value", "MP_NAME");
  setMessageBuffer(nullptr, 0);

  closeMessage_noX(cat);
  free(cat);  // the record stays allocated in a task; here each run makes a new one
  return 0;
}
