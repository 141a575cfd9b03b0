/*
 * Keeps a map from service name to port and answers every request with a Result, which result_word
 * turns into a reply word. publish checks lengths, then duplicates, then room, and inserts only
 * when all three pass, so a refusal leaves the map as it was.
 */
#include "name_store.h"

#include "pmi/wire_limits.h"

namespace zul::launcher {

NameStore::Result NameStore::publish(std::string_view service, std::string_view port) {
  // A second publish of a name is refused, not a replacement: another task may be relying on
  // the port it found.
  if (service.size() > pmi::kServiceLongest || port.size() > pmi::kPortLongest) return Result::too_long;
  if (names_.find(service) != names_.end()) return Result::taken;
  // Tested after the duplicate check: with 1024 names held, publishing one of them again still
  // answers taken, not full.
  if (names_.size() >= kMaxNames) return Result::full;
  names_.emplace(std::string(service), std::string(port));
  return Result::ok;
}

NameStore::Result NameStore::lookup(std::string_view service, std::string& port) const {
  const auto it = names_.find(service);
  if (it == names_.end()) return Result::not_found;
  // Reached only for a published name; on not_found the caller's port keeps its old content.
  port = it->second;
  return Result::ok;
}

NameStore::Result NameStore::unpublish(std::string_view service) {
  const auto it = names_.find(service);
  if (it == names_.end()) return Result::not_found;
  names_.erase(it);
  return Result::ok;
}

const char* result_word(NameStore::Result r) {
  switch (r) {
    case NameStore::Result::ok: return "ok";
    case NameStore::Result::taken: return "name_taken";
    case NameStore::Result::not_found: return "name_not_found";
    case NameStore::Result::full: return "name_store_full";
    case NameStore::Result::too_long: return "name_too_long";
  }
  return "refused";
}

}  // namespace zul::launcher
