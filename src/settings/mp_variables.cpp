// Looking MP_ variables up among the environment's MP_ entries alone (see the header).
#include "settings/mp_variables.h"

#include <stdlib.h>
#include <string.h>

extern char** environ;

namespace zul::settings {
namespace {

constexpr char kPrefix[] = "MP_";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
// More MP_ entries than this and lookups go to getenv: the pass stays correct, only slower.
constexpr size_t kMaxEntries = 128;

struct Picked {
  bool open = false;
  bool stale = true;     // the environment changed since the entries were picked out
  bool too_many = false;
  char** from = nullptr;  // the environment vector they were picked from
  size_t count = 0;
  char* entries[kMaxEntries] = {};
};

constinit Picked g_picked{};

// Compared here rather than with strncmp: the names differ within a few characters after the
// prefix, and a call per entry would cost more than the comparison.
bool starts_with(const char* text, const char* part, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != part[i]) return false;
  }
  return true;
}

void pick() noexcept {
  g_picked.stale = false;
  g_picked.too_many = false;
  g_picked.count = 0;
  g_picked.from = environ;
  if (environ == nullptr) return;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!starts_with(*e, kPrefix, kPrefixLength)) continue;
    if (g_picked.count == kMaxEntries) {
      g_picked.too_many = true;
      return;
    }
    g_picked.entries[g_picked.count++] = *e;
  }
}

}  // namespace

void open_mp_variables() noexcept {
  g_picked.open = true;
  g_picked.stale = true;
}

void close_mp_variables() noexcept { g_picked.open = false; }

void mp_variables_changed() noexcept { g_picked.stale = true; }

char* find_mp_variable(const char* name) noexcept {
  if (!g_picked.open || !starts_with(name, kPrefix, kPrefixLength)) return getenv(name);
  if (g_picked.stale || g_picked.from != environ) pick();
  if (g_picked.too_many) return getenv(name);
  const size_t length = strlen(name);
  for (size_t i = 0; i < g_picked.count; ++i) {
    char* entry = g_picked.entries[i];
    // Past the common prefix; an entry shorter than the name differs at its NUL.
    if (starts_with(entry + kPrefixLength, name + kPrefixLength, length - kPrefixLength) &&
        entry[length] == '=')
      return entry + length + 1;
  }
  return nullptr;
}

}  // namespace zul::settings
