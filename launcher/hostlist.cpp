// Hostlist expressions and host files: one parser for both, bounded in what it builds.
#include "hostlist.h"

#include <algorithm>

namespace zul::launcher {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Refuses empty text as well, so a missing bound such as "3-" fails here. Length is not checked:
// callers cap it at nine digits before std::stol, which throws on a number too large for a long.
bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Shared by the three places that check the bound, so that the user reads the same message from
// each.
std::string too_many_names() {
  return "the host list names more than " + std::to_string(kMaxNodeNames) + " hosts";
}

// A list as a message shows it: an environment variable can be long.
std::string shown(std::string_view list) {
  constexpr size_t kShown = 80;
  if (list.size() <= kShown) return std::string(list);
  return std::string(list.substr(0, kShown)) + "...";
}

// The numbers of one bracket ("1-3,07"), as text of their width. At most 65536 numbers per
// range, as Slurm's tools allow.
bool bracket_numbers(std::string_view ranges, std::vector<std::string>& out, std::string& error) {
  // The condition is <= so that an empty bracket, or the nothing after a trailing comma, still
  // comes round as an empty item and is refused by all_digits. "1," gives "1", then "" at pos 2,
  // and fails.
  for (size_t pos = 0; pos <= ranges.size();) {
    const size_t comma = std::min(ranges.find(',', pos), ranges.size());
    const std::string_view item = ranges.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t dash = item.find('-');
    const std::string_view lo_text = item.substr(0, dash);
    // A lone number is a range from itself to itself. In "1-2-3" the upper text is "2-3", which
    // the digit check turns down.
    const std::string_view hi_text = dash == std::string_view::npos ? lo_text : item.substr(dash + 1);
    if (!all_digits(lo_text) || !all_digits(hi_text) || lo_text.size() > 9 || hi_text.size() > 9) {
      error = "'" + std::string(item) + "' is not a number or a range of numbers";
      return false;
    }
    const long lo = std::stol(std::string(lo_text));
    const long hi = std::stol(std::string(hi_text));
    if (hi < lo || hi - lo > 65535) {
      error = "the range '" + std::string(item) + "' is empty or too long";
      return false;
    }
    // Here out holds this bracket's numbers, not hosts. hi - lo is one less than the count, hence
    // >=: with room for one more, "3-3" (0 >= 1) passes and "3-4" (1 >= 1) does not. The min keeps
    // the unsigned subtraction from wrapping.
    if (static_cast<size_t>(hi - lo) >= kMaxNodeNames - std::min(out.size(), kMaxNodeNames)) {
      error = too_many_names();
      return false;
    }
    const size_t width = lo_text.size();
    for (long v = lo; v <= hi; ++v) {
      std::string number = std::to_string(v);
      // Zeros only pad and nothing is cut: "098-101" gives 098, 099, 100, 101, while "8-10" gives
      // 8, 9, 10.
      if (number.size() < width) number.insert(0, width - number.size(), '0');
      out.push_back(std::move(number));
    }
  }
  return true;
}

// One item without its slot count: a name, or texts each followed by a bracket.
bool expand_item(std::string_view item, int slots, std::vector<HostSlots>& out, std::string& error) {
  if (item.empty()) {
    error = "an empty host name";
    return false;
  }
  std::vector<std::string_view> texts;
  std::vector<std::vector<std::string>> numbers;
  size_t pos = 0;
  for (size_t open; (open = item.find('[', pos)) != std::string_view::npos;) {
    const size_t close = item.find(']', open);
    // Besides a missing ']', this refuses a ']' in the text before the bracket and a '[' nested
    // inside it, so texts[i] and numbers[i] always belong together.
    if (close == std::string_view::npos || item.substr(pos, open - pos).find(']') != std::string_view::npos ||
        item.substr(open + 1, close - open - 1).find('[') != std::string_view::npos) {
      error = "unbalanced brackets in '" + shown(item) + "'";
      return false;
    }
    texts.push_back(item.substr(pos, open - pos));
    numbers.emplace_back();
    if (!bracket_numbers(item.substr(open + 1, close - open - 1), numbers.back(), error)) return false;
    pos = close + 1;
  }
  const std::string_view rest = item.substr(pos);
  if (rest.find(']') != std::string_view::npos) {
    error = "unbalanced brackets in '" + shown(item) + "'";
    return false;
  }
  if (numbers.empty()) {
    if (out.size() >= kMaxNodeNames) {
      error = too_many_names();
      return false;
    }
    out.push_back({std::string(item), slots});
    return true;
  }
  if (!rest.empty()) {
    error = "'" + shown(item) + "': a name with brackets ends with a bracket";
    return false;
  }
  size_t total = 1;
  for (const std::vector<std::string>& n : numbers) {
    // Dividing the room left by total avoids a product that could overflow. With 1048576 places
    // and total 1000 the quotient is 1048, so a bracket of 1049 numbers is refused before any name
    // is built. Total is never zero, since bracket_numbers refuses an empty bracket.
    if (n.size() > (kMaxNodeNames - std::min(out.size(), kMaxNodeNames)) / total) {
      error = too_many_names();
      return false;
    }
    total *= n.size();
  }
  // Every combination of the brackets' numbers, in the order Slurm's tools give them: the last
  // bracket changes fastest, then the first, the second, and so on.
  const size_t k = numbers.size();
  std::vector<size_t> at(k, 0);
  std::vector<size_t> order;  // the brackets from fastest to slowest
  order.push_back(k - 1);
  for (size_t b = 0; b + 1 < k; ++b) order.push_back(b);
  for (size_t made = 0; made < total; ++made) {
    std::string name;
    for (size_t b = 0; b < k; ++b) {
      name.append(texts[b]);
      name.append(numbers[b][at[b]]);
    }
    out.push_back({std::move(name), slots});
    // Counts like an odometer: a bracket that still has a number left stops the carry, one that
    // has run out goes back to its first and passes it on. For three brackets the order is 2, 0,
    // 1, so "[1-2][1-2][1-2]" gives 111, 112, 211, 212, 121 and so on.
    for (size_t b : order) {
      if (++at[b] < numbers[b].size()) break;
      at[b] = 0;
    }
  }
  return true;
}

}  // namespace

// Hosts of the items before a malformed one stay in out when this returns false.
bool expand_host_list(std::string_view list, bool with_slots, std::vector<HostSlots>& out,
                      std::string& error) {
  size_t pos = 0;
  // The pos == 0 case lets an empty list through once, so that expand_item refuses it as an empty
  // host name.
  while (pos < list.size() || pos == 0) {
    // One item runs to the next comma outside brackets.
    size_t end = pos;
    for (int depth = 0; end < list.size(); ++end) {
      if (list[end] == '[') ++depth;
      if (list[end] == ']') --depth;
      // A stray ']' takes depth below zero. The comma still ends the item then, and expand_item
      // reports the brackets.
      if (list[end] == ',' && depth <= 0) break;
    }
    std::string_view item = list.substr(pos, end - pos);
    int slots = 0;
    const size_t colon = with_slots ? item.rfind(':') : std::string_view::npos;
    if (colon != std::string_view::npos) {
      const std::string_view count = item.substr(colon + 1);
      // Anything but one to nine digits becomes -1, so the range check below refuses it together
      // with 0 and counts above kMaxSlots.
      const long n = all_digits(count) && count.size() <= 9 ? std::stol(std::string(count)) : -1;
      if (n < 1 || n > kMaxSlots) {
        error = "'" + shown(item) + "': the slot count after ':' is a number of 1 to " +
                std::to_string(kMaxSlots);
        return false;
      }
      slots = static_cast<int>(n);
      item = item.substr(0, colon);
    }
    if (!expand_item(item, slots, out, error)) {
      if (error.find(" in the host list ") == std::string::npos && list.size() != item.size())
        error += " in the host list '" + shown(list) + "'";
      return false;
    }
    if (end == list.size()) break;
    pos = end + 1;
    // Without this check the loop would simply end on "a," and accept it.
    if (pos == list.size()) {
      error = "the host list '" + shown(list) + "' ends with a comma";
      return false;
    }
  }
  return true;
}

// Hosts are gathered aside first, so out is empty whenever this fails.
bool expand_node_list(std::string_view list, std::vector<std::string>& out, std::string& error) {
  out.clear();
  if (list.empty()) {
    error = "the node list is empty";
    return false;
  }
  std::vector<HostSlots> hosts;
  if (!expand_host_list(list, false, hosts, error)) return false;
  out.reserve(hosts.size());
  for (HostSlots& h : hosts) out.push_back(std::move(h.host));
  return true;
}

// Every line appends to the same out, so the bound on names covers the whole file rather than each
// line.
bool parse_host_file(std::string_view text, std::vector<HostSlots>& out, std::string& error) {
  out.clear();
  int line_number = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    // The comment goes before the first word is looked for, so "node1#old" names node1 and a line
    // with only a comment counts as blank.
    line = line.substr(0, std::min(line.find('#'), line.size()));
    size_t a = 0;
    while (a < line.size() && is_space(line[a])) ++a;
    size_t b = a;
    while (b < line.size() && !is_space(line[b])) ++b;
    if (b == a) continue;
    if (!expand_host_list(line.substr(a, b - a), true, out, error)) {
      error = "line " + std::to_string(line_number) + ": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace zul::launcher
