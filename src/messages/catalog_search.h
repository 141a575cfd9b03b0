// Finding and opening the message catalog at start-up: a search along NLSPATH with %L and %N
// substituted, that explains every failure on standard error (no numbered message can be
// printed without a catalog), then the opening of what it found.
#pragma once

#include <nl_types.h>

#include "messages/catalog_record.h"

namespace zul::msg {

// The working state of the search. initMessage_noX fills the first three, runs openCatalog and
// hands the results over to the catalog record. Used only at start-up, in one thread.
struct SearchState {
  const char* cat_name = "";          // the catalog name asked for (not owned)
  int set_id = 0;
  const char* const* names = nullptr;
  nl_catd catd = nullptr;             // no_catalog() unless the opening worked
  int cat_found = 0;                  // 1 once a candidate path passed the test
  char* nls_path = nullptr;           // owned copy of NLSPATH ("" when unset)
  char* ref_path = nullptr;           // owned working copy, cut at the colons
  char* cat_path = nullptr;           // owned current candidate
  char print_string[kPrintStringSize] = {};  // candidates tried, each after a line feed
};

extern constinit SearchState search;

// set_if_cat_found's result for a candidate that is a directory.
inline constexpr int kCandidateIsDirectory = 4;

// Locates the catalog (set_NLSPATH) and opens the path it found; outside the C locale the
// program's message locale is first set from the environment. Sets catd and cat_found, and
// writes the opening failure line ("(C)" or "(NLS)" by the locale).
void openCatalog() noexcept;
// Runs the search along NLSPATH: sets cat_found, cat_path, nls_path and print_string.
void set_NLSPATH() noexcept;
// Tests cat_path: sets cat_found when it is a regular file with the catalog's name; returns
// kCandidateIsDirectory for a directory, else 0.
int set_if_cat_found() noexcept;

}  // namespace zul::msg
