// The catalog search along NLSPATH and the opening of the catalog it finds.
//
// Each NLSPATH entry becomes one candidate: its first %L is replaced by the locale name
// (LC_MESSAGES, else LANG; with neither, the %L goes together with the character before it),
// its first %N by the catalog name. A candidate that is a directory is tried once more with
// "/<catalog name>" appended. Every candidate that fails is noted in print_string for the
// reports, and each failure is explained on standard error. When no entry gives the catalog,
// the one installed beside the library is taken (installed_catalog.h) before it is reported
// missing.

// stat() on 32-bit x86 fails with EOVERFLOW for files with 64-bit inode numbers or sizes; the
// 64-bit interface sees every file.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "messages/catalog_search.h"

#include <locale.h>
#include <nl_types.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "messages/installed_catalog.h"
#include "messages/output_state.h"
#include "platform/alloc.h"

namespace zul::msg {

constinit SearchState search{};

namespace {

using Text = MallocPtr<char>;

__attribute__((format(printf, 1, 2))) void explain(const char* format, ...) noexcept {
  if (!stderr_is_destination()) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Appends a line feed and the candidate to print_string; what does not fit is dropped.
void note_candidate(const char* candidate) noexcept {
  char* text = search.print_string;
  size_t used = strnlen(text, kPrintStringSize - 1);
  const auto put = [&](const char* part) {
    const size_t n = std::min(strlen(part), kPrintStringSize - 1 - used);
    memcpy(text + used, part, n);
    used += n;
  };
  put("\n");
  if (candidate != nullptr) put(candidate);
  text[used] = '\0';
}

void replace_candidate(char* next) noexcept {
  free(search.cat_path);
  search.cat_path = next;
}

// A new text: `text` with the `cut` characters at `at` replaced by `with`.
char* spliced(const char* text, size_t at, size_t cut, const char* with,
              const AllocSite& site) noexcept {
  const size_t length = strlen(text);
  const size_t with_length = strlen(with);
  char* result = allocate_array<char>(length - cut + with_length + 1, site);
  memcpy(result, text, at);
  memcpy(result + at, with, with_length);
  memcpy(result + at + with_length, text + at + cut, length - at - cut + 1);
  return result;
}

void expand_locale(const char* locale) noexcept {
  const char* found = strstr(search.cat_path, "%L");
  if (found == nullptr) return;
  const size_t at = static_cast<size_t>(found - search.cat_path);
  if (locale != nullptr) {
    replace_candidate(spliced(search.cat_path, at, 2, locale, ZUL_MSG_SITE("tempstr")));
  } else {
    // No locale: "/usr/share/locale/%L/%N" becomes "/usr/share/locale/%N".
    const size_t from = at > 0 ? at - 1 : 0;
    replace_candidate(spliced(search.cat_path, from, at - from + 2, "", ZUL_MSG_SITE("tempstr")));
  }
}

void expand_name() noexcept {
  const char* found = strstr(search.cat_path, "%N");
  if (found == nullptr) return;
  const size_t at = static_cast<size_t>(found - search.cat_path);
  replace_candidate(spliced(search.cat_path, at, 2, search.cat_name, ZUL_MSG_SITE("tempstr2")));
}

void append_catalog_name() noexcept {
  const size_t length = strlen(search.cat_path);
  const size_t name_length = strlen(search.cat_name);
  char* longer = static_cast<char*>(
      reallocate(search.cat_path, length + 1 + name_length + 1, ZUL_MSG_SITE("cat_path")));
  longer[length] = '/';
  memcpy(longer + length + 1, search.cat_name, name_length + 1);
  search.cat_path = longer;
}

// Opens the found candidate itself. A path without a slash would make catopen run its own
// NLSPATH search instead, so such a path is opened as "./path".
nl_catd open_found_path() noexcept {
  if (strchr(search.cat_path, '/') != nullptr) return catopen(search.cat_path, 0);
  const Text here(spliced(search.cat_path, 0, 0, "./", ZUL_MSG_SITE("cat_path")));
  return catopen(here.get(), 0);
}

}  // namespace

int set_if_cat_found() noexcept {
  const char* candidate = search.cat_path;
  struct stat status;
  if (candidate == nullptr || stat(candidate, &status) != 0) {
    note_candidate(candidate);
    return 0;
  }
  if (S_ISREG(status.st_mode)) {
    const char* slash = strrchr(candidate, '/');
    if (strcmp(slash != nullptr ? slash + 1 : candidate, search.cat_name) == 0) {
      search.cat_found = 1;
      return 0;
    }
    note_candidate(candidate);
    explain("Message catalog name does not match name in NLSPATH\n");
    return 0;
  }
  note_candidate(candidate);
  if (S_ISDIR(status.st_mode)) {
    explain("Message catalog path is a directory. Appending \"/%s\" and retrying\n",
            search.cat_name);
    return kCandidateIsDirectory;
  }
  explain("Message catalog found but not a regular file\n");
  return 0;
}

void set_NLSPATH() noexcept {
  const char* value = getenv("NLSPATH");
  free(search.nls_path);
  free(search.ref_path);
  if (value != nullptr) {
    const Text envptr(duplicate(value, ZUL_MSG_SITE("envptr")));
    search.nls_path = duplicate(envptr.get(), ZUL_MSG_SITE("nls_path"));
    search.ref_path = duplicate(envptr.get(), ZUL_MSG_SITE("ref_path"));
  } else {
    search.nls_path = duplicate("", ZUL_MSG_SITE("undefined nls_path"));
    search.ref_path = duplicate("", ZUL_MSG_SITE("empty ref_path"));
  }
  replace_candidate(nullptr);
  memset(search.print_string, 0, sizeof search.print_string);

  Text msgdir;
  if (const char* lc = getenv("LC_MESSAGES")) {
    msgdir.reset(duplicate(lc, ZUL_MSG_SITE("msgdir for LC_MESSAGES")));
  } else if (const char* lang = getenv("LANG")) {
    msgdir.reset(duplicate(lang, ZUL_MSG_SITE("msgdir for LANG")));
  }

  if (search.ref_path[0] == '\0') {
    set_if_cat_found();  // no candidate: notes a lone line feed
    explain("ERROR : NLSPATH is not set\n");
  } else {
    search.cat_found = 0;
    // Entries are cut at every colon; an empty entry is an empty candidate.
    for (char* entry = search.ref_path;;) {
      char* colon = strchr(entry, ':');
      if (colon != nullptr) *colon = '\0';
      replace_candidate(duplicate(entry, ZUL_MSG_SITE("cat_path")));
      expand_locale(msgdir.get());
      expand_name();
      if (set_if_cat_found() == kCandidateIsDirectory) {
        append_catalog_name();
        set_if_cat_found();
      }
      if (search.cat_found == 1 || colon == nullptr) break;
      entry = colon + 1;
    }
  }
  free(search.ref_path);
  search.ref_path = nullptr;

  // Before the catalog is reported missing: the one installed beside the library, so that
  // the default NLSPATH, which points outside the installation, still leads to it.
  if (search.cat_found == 0) {
    if (char* installed = installed_catalog(msgdir.get(), search.cat_name)) {
      replace_candidate(installed);
      search.cat_found = 1;
    }
  }
  if (search.cat_found == 0) {
    explain("ERROR : Cannot locate message catalog (%s) using current NLSPATH\n", search.cat_name);
    explain("INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
            "variables\n");
  }
}

void openCatalog() noexcept {
  const char* lc_value = getenv("LC_MESSAGES");
  const char* lang_value = getenv("LANG");
  const Text lc_messages(lc_value != nullptr ? duplicate(lc_value, ZUL_MSG_SITE("lc_messages"))
                                             : nullptr);
  const Text lang(lang_value != nullptr ? duplicate(lang_value, ZUL_MSG_SITE("lang")) : nullptr);
  const char* locale = lc_messages ? lc_messages.get() : lang.get();
  const bool c_locale = locale == nullptr || locale[0] == 'C';

  search.catd = no_catalog();
  set_NLSPATH();
  if (search.cat_found == 1) {
    // The file the search chose is the one opened. By its bare name the catalog functions
    // would search NLSPATH again, taking %L from LANG alone, and could open another locale's
    // catalog than the one LC_MESSAGES chose, or none.
    if (!c_locale) setlocale(LC_MESSAGES, "");
    search.catd = open_found_path();
  }
  if (search.catd == no_catalog()) {
    explain(c_locale ? "(C) Opening of \"%s\" message catalog failed\n"
                     : "(NLS) Opening of \"%s\" message catalog failed\n",
            search.cat_name);
  }
  replace_candidate(nullptr);
}

}  // namespace zul::msg
