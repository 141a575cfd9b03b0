// The value operations of the settings parser: integers with a range, yes/no words, sizes
// with K/M/G suffixes, in-place upper-casing, heap copies, environment entries, removal from
// the argument vector and the information level. All are exported; the parser uses the same
// code through the helpers in scan.h.
#include "settings/scan.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "common/export.h"
#include "platform/alloc.h"
#include "settings/mp_variables.h"
#include "zul/messages.h"
#include "zul/settings.h"

namespace zul::settings {

void say(int severity, int num, const char* arg1, const char* arg2) noexcept {
  // The library's own numbers were checked where they were written (settings::num); the
  // exported checks print whatever number their caller names.
  _sayMessage_noX(severity, zul_cat, msgid::Unchecked{num}, arg1 != nullptr ? arg1 : "",
                  arg2 != nullptr ? arg2 : "");
}

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Zero doubles as "not a size letter", and check_suffix, size_product and pm_checkll rely on that.
// Only capitals match, so pm_atoi and pm_atoll upper-case their text before scanning.
constexpr long long multiplier(char suffix) {
  switch (suffix) {
    case 'K': return 1024LL;
    case 'M': return 1048576LL;
    case 'G': return 1073741824LL;
    default: return 0;
  }
}

// The digit walk: '+' only at position 0, then digits. Returns the position where it ended;
// copies the run into `digits` when given.
size_t walk_digits(const char* text, char* digits) {
  // The position counts the '+', so "+12K" returns 3 and leaves "+12" in digits. The caller's
  // buffer must hold the whole run and its terminator.
  size_t at = 0;
  if (text[0] == '+') {
    if (digits != nullptr) digits[0] = '+';
    at = 1;
  }
  while (is_digit(text[at])) {
    if (digits != nullptr) digits[at] = text[at];
    ++at;
  }
  if (digits != nullptr) digits[at] = '\0';
  return at;
}

// The letter check and the tail rule shared by every size scan.
int check_suffix(const char* text, size_t at, std::string_view letters, char* suffix) {
  const char c = text[at];
  // Exported callers choose the letters themselves, so a listed letter still has to be K, M or G.
  // A refused letter leaves *suffix untouched.
  if (c == '\0' || letters.find(c) == std::string_view::npos || multiplier(c) == 0) return 1;
  *suffix = c;
  const char* tail = text + at + 1;
  // With "64K" and "64KB" the tail passes; "64KBB" or "64K " fails.
  if (tail[0] == '\0') return 0;
  if (tail[0] == 'B' && tail[1] == '\0') return 0;
  return 1;
}

// Value of a digit run ("+123", "", "+"), saturated at INT_MAX.
int run_value(const char* text, size_t end) {
  long long v = 0;
  for (size_t i = text[0] == '+' ? 1 : 0; i < end; ++i) {
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v below about 21.5 billion, so the 64-bit accumulator cannot
    // overflow however long the run is.
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

// Clears errno, converts, and clamps to int the way a 32-bit strtol does.
int convert_clamped(const char* text, int* out) {
  // strtoll sets errno only on failure, so a leftover value would otherwise be returned as this
  // conversion's error.
  errno = 0;
  const long long v = strtoll(text, nullptr, 10);
  int err = errno;
  // A 64-bit result can exceed int without strtoll objecting: "3000000000" converts cleanly, then
  // becomes 2147483647 with ERANGE here.
  if (v > INT_MAX) {
    *out = INT_MAX;
    err = ERANGE;
  } else if (v < INT_MIN) {
    *out = INT_MIN;
    err = ERANGE;
  } else {
    *out = static_cast<int>(v);
  }
  // errno ends up equal to the return value, so a success leaves it at 0.
  errno = err;
  return err;
}

}  // namespace

SizeScan scan_size(const char* text, std::string_view letters) noexcept {
  SizeScan s{false, '\0', 0};
  const size_t at = walk_digits(text, nullptr);
  // The number is filled in whatever the verdict. A bare "K" passes with number 0, so callers that
  // need digits must test for zero.
  s.ok = check_suffix(text, at, letters, &s.suffix) == 0;
  s.number = run_value(text, at);
  return s;
}

SizeProduct size_product(int number, char suffix) noexcept {
  const long long mult = multiplier(suffix);
  // Dividing the 4 GiB limit gives the largest number per letter: 4194304 for K, 4096 for M, 4 for
  // G. The product is therefore at most 2^32.
  if (mult == 0 || number <= 0 || number > 4294967296LL / mult) return {false, 0, 0};
  // 2G gives exact 2147483648 but value -2147483648, and 4G gives value 0; exact is what tells
  // such sizes apart.
  const long long exact = number * mult;
  // Two's-complement truncation, spelled out so it is defined behaviour.
  const auto low = static_cast<unsigned int>(static_cast<unsigned long long>(exact));
  return {true, static_cast<int>(low), exact};
}

int decimal_to_int(const char* text, int* out) noexcept { return convert_clamped(text, out); }

bool all_digits(const char* text) noexcept {
  for (; *text != '\0'; ++text) {
    if (!is_digit(*text)) return false;
  }
  return true;
}

bool equals_upper(const char* text, std::string_view upper_word) noexcept {
  size_t i = 0;
  for (; i < upper_word.size(); ++i) {
    if (text[i] == '\0') return false;
    if (toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(upper_word[i]))
      return false;
  }
  // The text must end with the word, otherwise "MPI_QUIL" would match "MPI".
  return text[i] == '\0';
}

char* put_env(const char* name, const char* value, bool upper) noexcept {
  const size_t name_len = strlen(name);
  const size_t value_len = strlen(value);
  // The two extra bytes are the '=' and the terminator.
  char* block = allocate_array<char>(name_len + value_len + 2, ZUL_SITE);
  memcpy(block, name, name_len);
  block[name_len] = '=';
  memcpy(block + name_len + 1, value, value_len + 1);
  char* value_part = block + name_len + 1;
  if (upper) uppers(value_part);
  // putenv keeps this very block rather than a copy, so it is not freed here, and writing through
  // the returned pointer changes the live environment.
  putenv(block);
  mp_variables_changed();
  return value_part;
}

}  // namespace zul::settings

using namespace zul::settings;

// After a removal the index stays put, because the next entry has slid into its slot. One entry
// has been dealt with either way, so remaining drops in both cases.
ZUL_EXPORT void pm_delete_arg(int remove, int* index, int* remaining, int count, char** vector) {
  if (remove == 0) {
    ++*index;
  } else {
    // The last step copies vector[count], so that slot must exist; in an argument vector it is the
    // closing null, which moves down with the rest.
    for (int i = *index; i >= 0 && i < count; ++i) vector[i] = vector[i + 1];
  }
  --*remaining;
}

ZUL_EXPORT int pm_scan_str3(const char* text, char letter1, char letter2, char letter3,
                            char* suffix, char* digits) {
  const char letters[] = {letter1, letter2, letter3};
  // The digits are stored before the suffix is judged, so they are filled even when 1 is returned.
  const size_t at = walk_digits(text, digits);
  return check_suffix(text, at, std::string_view(letters, 3), suffix);
}

ZUL_EXPORT int pm_scan_str(const char* text, char letter1, char letter2, char* suffix,
                           char* digits) {
  // The second letter again as the third admits exactly the two.
  return pm_scan_str3(text, letter1, letter2, letter2, suffix, digits);
}

ZUL_EXPORT int pm_checkit(int number, char suffix, int* result) {
  const SizeProduct p = size_product(number, suffix);
  if (!p.ok) return 1;
  *result = p.value;
  return 0;
}

// Unlike pm_checkit, this accepts zero and negative numbers. No int overflows the result: 2^31
// times 2^30 is 2^61.
ZUL_EXPORT int pm_checkll(int number, char suffix, long long* result) {
  const long long mult = multiplier(suffix);
  if (mult == 0) return 1;
  *result = number * mult;
  return 0;
}

ZUL_EXPORT int pm_atoi(char* text, int* result) {
  // An unsigned number can fail with ERANGE and a saturated result, whereas the suffix path fails
  // with 1 and a result of 0.
  if (all_digits(text)) return convert_clamped(text, result);
  // The caller's text is changed in place, so it must be writable.
  uppers(text);
  const SizeScan s = scan_size(text, "MK");
  // "0K" is refused although plain "0" is accepted. A saturated digit run is refused too, being
  // above the limit for either letter.
  if (!s.ok || s.number == 0 || pm_checkit(s.number, s.suffix, result) != 0) {
    *result = 0;
    return 1;
  }
  return 0;
}

ZUL_EXPORT int pm_atoll(char* text, long long* result) {
  if (all_digits(text)) {
    errno = 0;
    *result = strtoll(text, nullptr, 10);
    return errno;
  }
  uppers(text);
  const SizeScan s = scan_size(text, "GMK");
  if (!s.ok) return 1;
  // "0K" succeeds here with 0, where pm_atoi rejects it.
  if (s.number == 0) {
    *result = 0;
    return 0;
  }
  return pm_checkll(s.number, s.suffix, result);
}

ZUL_EXPORT void uppers(char* text) {
  if (text == nullptr) return;
  // toupper is defined only for unsigned char values and EOF, so a negative char needs the cast.
  for (; *text != '\0'; ++text) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

ZUL_EXPORT int pm_check_int(const char* text, int low, int high, int* result, int msgnum,
                            const char* arg1, const char* arg2) {
  bool valid = false;
  if (text != nullptr && text[0] != '\0') {
    // The sign is skipped only for the digit check; the conversion reads the full text. A lone "-"
    // is bad and leaves *result alone.
    const char* digits = (text[0] == '+' || text[0] == '-') ? text + 1 : text;
    if (digits[0] != '\0' && all_digits(digits)) {
      int value = 0;
      const int err = convert_clamped(text, &value);
      *result = value;
      // The error counts separately because a clamped value can lie in range: with high at
      // INT_MAX, "3000000000" would otherwise pass. *result is already stored by then, even for a
      // rejected number.
      valid = err == 0 && value >= low && value <= high;
    }
  }
  if (valid) return 0;
  if (msgnum != -1) say(ZUL_SEV_ERROR, msgnum, arg1, arg2);
  return 1;
}

ZUL_EXPORT int pm_getCL_int(const char* text, int low, int high, int* result, int* given,
                            const char* name, int msgnum, const char* arg1, const char* arg2) {
  const int bad = pm_check_int(text, low, high, result, msgnum, arg1, arg2);
  // Only an accepted value reaches the environment, spelled as typed. *given is set regardless, as
  // it records that the setting was present.
  if (bad == 0 && name != nullptr) pm_putenv(name, text);
  if (given != nullptr) *given = 1;
  return bad;
}

namespace {

// The yes/no word: 1 yes, 0 no, -1 neither. Only the first three characters count.
int yes_no(const char* text, char (&word)[4]) {
  size_t n = 0;
  if (text != nullptr) {
    // "yesterday" becomes "YES" and is accepted, while "nope" becomes "NOP" and is neither. A null
    // text gives an empty word, also neither.
    while (n < 3 && text[n] != '\0') {
      word[n] = static_cast<char>(toupper(static_cast<unsigned char>(text[n])));
      ++n;
    }
  }
  word[n] = '\0';
  if (strcmp(word, "YES") == 0) return 1;
  if (strcmp(word, "NO") == 0) return 0;
  return -1;
}

}  // namespace

ZUL_EXPORT int pm_check_bool(const char* text, int* value, char** copy, int msgnum,
                             const char* arg1, const char* arg2) {
  char word[4];
  const int yes = yes_no(text, word);
  if (yes < 0) {
    say(ZUL_SEV_ERROR, msgnum, arg1, arg2);
    return 1;
  }
  // The copy holds the upper-cased word, not the original text. Both outputs stay untouched when
  // the word is bad.
  if (copy != nullptr) pm_store_EV(word, copy);
  if (value != nullptr) *value = yes;
  return 0;
}

ZUL_EXPORT int pm_getCL_bool(char* text, char** text_out, int* value, const char* name,
                             int* given, int msgnum, const char* arg1, const char* arg2) {
  // These two are set before the word is judged, so they hold after a failure as well. *text_out
  // receives the caller's pointer, not a copy.
  if (given != nullptr) *given = 1;
  if (text_out != nullptr) *text_out = text;
  char word[4];
  const int yes = yes_no(text, word);
  if (yes < 0) {
    if (msgnum != -1) say(ZUL_SEV_ERROR, msgnum, arg1, arg2);
    return 1;
  }
  if (value != nullptr) *value = yes;
  // The environment gets the normalised word, so "yes" is stored as "YES".
  if (name != nullptr) pm_putenv(name, word);
  return 0;
}

ZUL_EXPORT void pm_store_EV(const char* text, char** destination) {
  *destination = text != nullptr ? zul::duplicate(text, ZUL_SITE) : nullptr;
}

ZUL_EXPORT void pm_putenv(const char* name, const char* value) {
  // A null value leaves the variable defined but empty, rather than removing it.
  put_env(name, value != nullptr ? value : "", false);
}

ZUL_EXPORT void pm_set_msglevels(int infolevel) {
  struct Levels {
    int message;
    int debug;
  };
  constexpr std::array<Levels, 7> kLevels{{{2, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}};
  // Levels 0 to 2 lower the message level from 2 to 0 with debug at 0, and 3 to 6 raise debug from
  // 1 to 4. Anything outside acts like level 4.
  const Levels l = (infolevel >= 0 && infolevel < 7) ? kLevels[static_cast<size_t>(infolevel)]
                                                     : Levels{0, 2};
  setMessageLevel_noX(l.message);
  setDebugLevel_noX(l.debug);
}
