// The message-id series. Message number n (1 to 948) is entry n-1 of zul_msgtbl; the entries
// run through these series in order. Everything that needs ids (the exported id table, the
// public numbers header, the catalog build) is generated from this one table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zul::msgid {

struct IdSeries {
  std::string_view prefix;  // text before the three digits
  int first;                // first three-digit value of the series
  int last;                 // last, inclusive
};

inline constexpr std::array<IdSeries, 6> kSeries{{
    {"0031-", 0, 530},
    {"0031-", 600, 850},
    {"0031-", 900, 950},
    {"0031-A", 400, 407},
    {"0031-A", 409, 415},  // the A series has no A408
    {"0031-B", 1, 100},
}};

inline constexpr int kCount = [] {
  int n = 0;
  for (const IdSeries& s : kSeries) n += s.last - s.first + 1;
  return n;
}();
static_assert(kCount == 948);

// Longest id ("0031-A400") plus its NUL.
inline constexpr std::size_t kIdSize = 10;

// Writes the id of table entry `index` (0-based) into out, NUL-terminated. Returns false for an
// index outside the table.
constexpr bool format_id(int index, char (&out)[kIdSize]) {
  for (const IdSeries& s : kSeries) {
    const int span = s.last - s.first + 1;
    if (index < span) {
      std::size_t at = 0;
      for (char c : s.prefix) out[at++] = c;
      const int v = s.first + index;
      out[at++] = static_cast<char>('0' + v / 100);
      out[at++] = static_cast<char>('0' + v / 10 % 10);
      out[at++] = static_cast<char>('0' + v % 10);
      while (at < kIdSize) out[at++] = '\0';
      return true;
    }
    index -= span;
  }
  return false;
}

// The id texts of all kCount entries, in table order, each NUL-padded to kIdSize. Evaluated at
// compile time; the exported zul_msgtbl points into it.
using IdText = std::array<char, kIdSize>;
consteval std::array<IdText, kCount> make_id_texts() {
  std::array<IdText, kCount> texts{};
  for (int i = 0; i < kCount; ++i) {
    char id[kIdSize]{};
    format_id(i, id);
    for (std::size_t k = 0; k < kIdSize; ++k) texts[static_cast<std::size_t>(i)][k] = id[k];
  }
  return texts;
}

// Message number (1-based) of an id such as "0031-308"; 0 when the id is not in the table.
constexpr int number_of(std::string_view id) {
  int base = 1;
  for (const IdSeries& s : kSeries) {
    if (id.size() == s.prefix.size() + 3 && id.substr(0, s.prefix.size()) == s.prefix) {
      int v = 0;
      bool digits = true;
      for (char c : id.substr(s.prefix.size())) {
        if (c < '0' || c > '9') digits = false;
        v = v * 10 + (c - '0');
      }
      if (digits && v >= s.first && v <= s.last) return base + v - s.first;
    }
    base += s.last - s.first + 1;
  }
  return 0;
}

// Not constexpr: reaching it during constant evaluation is a compile-time error.
int not_a_message_id();

// The number to pass to _sayMessage_noX for an id, checked at compile time:
// zul::msgid::num("0031-330").
consteval int num(std::string_view id) {
  const int n = number_of(id);
  return n != 0 ? n : not_a_message_id();
}

static_assert(number_of("0031-000") == 1);
static_assert(number_of("0031-330") == 331);
static_assert(number_of("0031-600") == 532);
static_assert(number_of("0031-A409") == 842);
static_assert(number_of("0031-B100") == 948);
static_assert(number_of("0031-A408") == 0);

}  // namespace zul::msgid
