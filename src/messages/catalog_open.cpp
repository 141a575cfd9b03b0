// Opening and closing the catalog record, the exported handle and catalog name, and the
// MESSAGE_LEVEL and DEBUG_LEVEL presets read at start-up.
#include <nl_types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/decimal.h"
#include "common/export.h"
#include "messages/catalog_record.h"
#include "messages/catalog_search.h"
#include "messages/output_state.h"
#include "platform/alloc.h"
#include "zul/messages.h"

// Start-up fills a shared search state, lets openCatalog work on it, and moves the outcome into a
// heap record. The record is built even when no catalog was found, with cat_found 0 and catd at
// no_catalog(). Closing releases what the record owns but not the record, so its pointer stays
// valid.
ZUL_EXPORT_VAR constinit zul_catalog* zul_cat = nullptr;
// Nine characters and the NUL fill the array exactly.
ZUL_EXPORT_VAR constinit char catname[10] = "vozul.cat";

namespace zul::msg {
namespace {

void apply_level_presets() noexcept {
  if (const char* level = getenv("MESSAGE_LEVEL")) {
    out.user_message_level = decimal::read_leading(level);
    out.message_level = static_cast<unsigned>(out.user_message_level);
  }
  bound_message_level();
  if (const char* level = getenv("DEBUG_LEVEL")) {
    __atomic_store_n(&out.debug_level, decimal::read_leading(level), __ATOMIC_RELAXED);
  }
}

}  // namespace
}  // namespace zul::msg

using namespace zul::msg;

ZUL_EXPORT zul_catalog* initMessage_noX(const char* name, int set_id, const char* const* names) {
  search.cat_name = name != nullptr ? name : "";
  search.set_id = set_id;
  search.names = names;
  // set_NLSPATH leaves cat_found alone when NLSPATH is unset or empty; a 1 left from an earlier
  // call would send openCatalog on with a null path.
  search.cat_found = 0;
  openCatalog();
  if (search.cat_found == 0 && stderr_is_destination()) {
    fprintf(stderr,
            "\nMessage catalog not found during Catalog Initialization Routine.\n"
            "Your NLSPATH is probably not set correctly. Message Catalog name = \"%s\".\n"
            "current NLSPATH = \"%s\".\n"
            "NLSPATH strings after expansion of variables = \"%s\"\n"
            "If NLSPATH is set correctly, check LANG or LC_MESSAGES variables\n",
            search.cat_name, search.nls_path, search.print_string);
  }

  zul_catalog* record = zul::allocate_array<zul_catalog>(1, ZUL_MSG_SITE("hCatalog"));
  record->catd = search.catd;
  record->cat_name = zul::duplicate(search.cat_name, ZUL_MSG_SITE("hCatalog->cat_name"));
  record->set_id = search.set_id;
  record->names = search.names;
  record->cat_found = search.cat_found;
  record->nls_path = search.nls_path;  // the record takes the copy over
  // The next set_NLSPATH frees this pointer, which would otherwise still be the record's string.
  search.nls_path = nullptr;
  memcpy(record->print_string, search.print_string, sizeof record->print_string);
  record->status = kRecordOpen;

  apply_level_presets();
  return record;
}

ZUL_EXPORT int closeMessage_noX(zul_catalog* cat) {
  MessageLockGuard lock;
  if (cat == nullptr) return 0;
  // cat_found is 1 with no open descriptor when the file was found but catopen failed.
  if (cat->cat_found == 1 && cat->catd != no_catalog()) {
    catclose(cat->catd);
    // A second close then skips catclose, and its frees get null.
    cat->cat_found = 0;
  }
  free(cat->nls_path);
  cat->nls_path = nullptr;
  free(cat->cat_name);
  cat->cat_name = nullptr;
  cat->status = kRecordClosed;
  return 0;
}
