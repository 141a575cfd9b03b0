// Internals shared by the value operations and the argument parse.
#pragma once

#include <stddef.h>

#include <string_view>

namespace zul::settings {

// Writes diagnostic `num` with two text arguments (null prints as "").
void say(int severity, int num, const char* arg1, const char* arg2) noexcept;

// A size text: an optional '+', decimal digits, then one letter among `letters` that is K, M
// or G, then nothing or one 'B'. `number` is the digit run's value, saturated at INT_MAX (an
// empty run reads 0). `suffix` is set once the letter is admitted, even if the tail is bad.
struct SizeScan {
  bool ok;
  char suffix;
  int number;
};
SizeScan scan_size(const char* text, std::string_view letters) noexcept;

// Product of a K/M/G size within 0 < number <= 4 GiB / multiplier; false on rejection. The
// 64-bit product is returned beside the 32-bit one kept in an int setting.
struct SizeProduct {
  bool ok;
  int value;        // formed in 32 bits: products of 2 GiB and more wrap
  long long exact;  // the true product
};
SizeProduct size_product(int number, char suffix) noexcept;

// Decimal text to int as strtol would on a 32-bit long: out-of-range values saturate and
// give ERANGE; 0 otherwise. text must hold only an optional sign and digits.
int decimal_to_int(const char* text, int* out) noexcept;

// True when every character is a decimal digit (an empty text counts).
bool all_digits(const char* text) noexcept;

// Case-blind equality of a text with an upper-case word, without copying the text.
bool equals_upper(const char* text, std::string_view upper_word) noexcept;

// A heap block "name=value" handed to putenv, with the value part upper-cased when `upper`.
// Returns the value part inside the block.
char* put_env(const char* name, const char* value, bool upper) noexcept;

}  // namespace zul::settings
