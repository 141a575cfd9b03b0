/*
 * Turns the two binding settings into one BindPolicy, or refuses them with a reason. job_policy()
 * decides which setting counts: a non-empty bind_to is looked up by read_bind_to(), and only
 * without one does read_task_affinity() parse the affinity text. That text is either a word for
 * NUMA binding or a comma-separated list of domain numbers. A refused setting leaves the policy at
 * its defaults.
 */
#include "bind_policy.h"

#include <errno.h>
#include <stdlib.h>
#include <strings.h>

namespace zul::topology {
namespace {

struct Word {
  const char* text;
  Unit unit;
};

constexpr Word kBindTo[] = {
    {"core", Unit::Core}, {"socket", Unit::Socket}, {"numa", Unit::Numa}, {"none", Unit::None}};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The copy gives strcasecmp the closing NUL that a string_view need not have.
bool same_word(std::string_view a, const char* b) {
  const std::string s(a);
  return strcasecmp(s.c_str(), b) == 0;
}

// A whole item that is a decimal number from -1 to INT_MAX.
bool item_number(std::string_view item, int& out) {
  const std::string s(trimmed(item));
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long v = strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -1 || v > 0x7fffffff) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// Compares exactly, case and blanks included, and leaves out alone when no word matches.
bool read_bind_to(std::string_view text, Unit& out) {
  for (const Word& w : kBindTo) {
    if (text == w.text) {
      out = w.unit;
      return true;
    }
  }
  return false;
}

bool read_task_affinity(std::string_view text, BindPolicy& out, std::string& why) {
  out = BindPolicy{};
  out.asked = "MP_TASK_AFFINITY=" + std::string(text);
  const std::string_view word = trimmed(text);
  if (same_word(word, "MCM") || same_word(word, "SNI")) {
    out.unit = Unit::Numa;
    return true;
  }
  std::vector<int> items;
  // Ends only after an item with no comma behind it, so "0," still yields a last, empty item,
  // which is refused.
  for (size_t at = 0;;) {
    const size_t comma = text.find(',', at);
    const std::string_view item = text.substr(at, comma == std::string_view::npos ? comma : comma - at);
    int v = 0;
    if (!item_number(item, v)) {
      why = "MP_TASK_AFFINITY=" + std::string(text) + ": '" + std::string(trimmed(item)) +
            "' is no NUMA domain number (from -1 up)";
      out = BindPolicy{};
      return false;
    }
    items.push_back(v);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // A lone -1 asks for no binding: the unit stays None, but asked keeps the text. In a longer list
  // -1 is kept as an entry.
  if (items.size() == 1 && items[0] == -1) return true;
  out.unit = Unit::NumaList;
  out.domains = std::move(items);
  return true;
}

bool job_policy(const char* bind_to, const char* task_affinity, BindPolicy& out, std::string& why) {
  out = BindPolicy{};
  if (bind_to != nullptr && *bind_to != '\0') {
    if (!read_bind_to(bind_to, out.unit)) {
      why = std::string("ZUL_BIND_TO=") + bind_to + " is none of core, socket, numa, none";
      return false;
    }
    out.asked = std::string("--bind-to ") + bind_to;
    return true;
  }
  if (task_affinity != nullptr && *task_affinity != '\0') return read_task_affinity(task_affinity, out, why);
  return true;
}

const char* unit_name(Unit u) {
  switch (u) {
    case Unit::Core: return "core";
    case Unit::Socket: return "socket";
    case Unit::Numa:
    case Unit::NumaList: return "NUMA domain";
    case Unit::None: break;
  }
  return "none";
}

}  // namespace zul::topology
