// Every diagnostic call of the library is held to the catalog text of its id when it is
// compiled: the arguments a call passes must be, one for one and in order, what the printf
// conversions of the text read ("%s" a text, "%d" an int, ...). A call that passes too few
// arguments, too many, or one of another type (two arguments swapped, say) does not compile.
//
// The build puts this header in front of every library source (-include), so the calls keep
// their plain form: _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-330"), name).
// The macro at the end checks the call and then makes exactly that call. Since it is read
// before anything else, this header includes no system header (a source's own feature macros,
// such as _FILE_OFFSET_BITS, must still come first) and spells out the little it needs.
//
// The number of a call is one of:
// - a constant (msgid::num("0031-330")): the arguments are checked against its text;
// - a typed number, msgid::Takes<A...>, for numbers that travel in tables or parameters: the
//   text is checked against A... where the number is written (a constant converts to it only
//   when they agree), and the call's arguments against A...;
// - msgid::Unchecked, only where the number comes from outside the library (the exported
//   settings checks print the number their caller names).
// Any other number (a plain int variable) does not compile.
#pragma once

#include "messages/message_conversions.h"  // generated from catalog/messages.txt

namespace zul::msgid {

namespace check {

template <class T, class U>
inline constexpr bool kSame = false;
template <class T>
inline constexpr bool kSame<T, T> = true;

// The conversion that an argument of type T (already decayed, cv dropped) meets once passed
// through "...".
template <class T>
inline constexpr const char* kConversionOf = "?";  // nothing a catalog text may read
template <class T>
inline constexpr const char* kConversionOf<T*> = "p";
template <>
inline constexpr const char* kConversionOf<char*> = "s";
template <>
inline constexpr const char* kConversionOf<const char*> = "s";
// Promoted to int.
template <>
inline constexpr const char* kConversionOf<int> = "d";
template <>
inline constexpr const char* kConversionOf<short> = "d";
template <>
inline constexpr const char* kConversionOf<unsigned short> = "d";
template <>
inline constexpr const char* kConversionOf<char> = "d";
template <>
inline constexpr const char* kConversionOf<signed char> = "d";
template <>
inline constexpr const char* kConversionOf<unsigned char> = "d";
template <>
inline constexpr const char* kConversionOf<bool> = "d";
template <>
inline constexpr const char* kConversionOf<unsigned> = "u";
template <>
inline constexpr const char* kConversionOf<long> = "ld";
template <>
inline constexpr const char* kConversionOf<unsigned long> = "lu";
template <>
inline constexpr const char* kConversionOf<long long> = "lld";
template <>
inline constexpr const char* kConversionOf<unsigned long long> = "llu";
template <>
inline constexpr const char* kConversionOf<double> = "f";
template <>
inline constexpr const char* kConversionOf<float> = "f";

// Whether the conversion that starts at `text` (and runs to a blank or the end) reads an
// argument that meets `given`. A "%c" reads the int a character is promoted to.
constexpr bool reads(const char* text, const char* given) {
  if (text[0] == 'c' && (text[1] == ' ' || text[1] == '\0'))
    return given[0] == 'd' && given[1] == '\0';
  int i = 0;
  for (; text[i] != ' ' && text[i] != '\0'; ++i) {
    if (text[i] != given[i]) return false;
  }
  return given[i] == '\0';
}

}  // namespace check

// Whether the text of message `number` reads exactly the arguments A..., or, with
// `fewer_shown`, reads the first of them and leaves the rest unread.
template <class... A>
constexpr bool text_reads(int number, bool fewer_shown = false) {
  if (number < 1 || number > generated::kNumbers) return false;
  const char* const given[] = {check::kConversionOf<A>..., nullptr};
  const char* list = generated::kConversions[number];
  int used = 0;
  while (*list != '\0') {
    if (given[used] == nullptr || !check::reads(list, given[used])) return false;
    ++used;
    while (*list != ' ' && *list != '\0') ++list;
    if (*list == ' ') ++list;
  }
  return fewer_shown || given[used] == nullptr;
}

// Not constexpr: reaching it while a number is checked is the compile-time error.
void the_arguments_differ_from_the_catalog_text();

// A message number whose text reads the arguments A...; made from a constant number only,
// and only when the text agrees.
template <class... A>
struct Takes {
  int value;
  consteval Takes(int number) : value(number) {  // converts from msgid::num on purpose
    if (!text_reads<A...>(number)) the_arguments_differ_from_the_catalog_text();
  }
  constexpr operator int() const { return value; }
};

// A number that the library's caller chose; what its text reads is the caller's business.
struct Unchecked {
  int value;
  constexpr operator int() const { return value; }
};

namespace check {

template <class... A>
struct ArgList {};
// By value: arrays and functions decay, top-level const goes, as through "...".
template <class... A>
ArgList<A...> arg_list(A...);

template <class T>
struct Number {
  static constexpr bool kTyped = false;
  static constexpr bool kUnchecked = false;
};
template <class T>
struct Number<const T> : Number<T> {};
template <class T>
struct Number<T&> : Number<T> {};
template <>
struct Number<Unchecked> {
  static constexpr bool kTyped = false;
  static constexpr bool kUnchecked = true;
};
template <class... B>
struct Number<Takes<B...>> {
  static constexpr bool kTyped = true;
  static constexpr bool kUnchecked = false;
  template <class... A>
  static constexpr bool same_as() {
    if constexpr (sizeof...(A) != sizeof...(B)) {
      return false;
    } else {
      return (true && ... && reads(kConversionOf<B>, kConversionOf<A>));
    }
  }
};

template <class NumberType, int constant, class Args>
struct Call;
template <class NumberType, int constant, class... A>
struct Call<NumberType, constant, ArgList<A...>> {
  using N = Number<NumberType>;
  static constexpr bool check() {
    if constexpr (constant != 0) {
      return text_reads<A...>(constant);
    } else if constexpr (N::kTyped) {
      return N::template same_as<A...>();
    } else {
      return true;  // Unchecked, or the assertion below says what is wrong
    }
  }
  static_assert(constant != 0 || N::kTyped || N::kUnchecked,
                "a diagnostic number must be a constant (msgid::num) or a msgid::Takes");
  static_assert(check(), "the arguments differ from the catalog text of this diagnostic");
  static constexpr bool ok = true;
};

}  // namespace check
}  // namespace zul::msgid

// The number's value is a template argument only when it is a constant; otherwise 0 stands in
// and the number's type decides. The number and the arguments are evaluated once, by the call.
#define _sayMessage_noX(severity, cat, number, ...)                                            \
  (static_cast<void>(::zul::msgid::check::Call<                                                \
       decltype(number),                                                                        \
       (__builtin_constant_p(static_cast<int>(number)) ? static_cast<int>(number) : 0),         \
       decltype(::zul::msgid::check::arg_list(__VA_ARGS__))>::ok),                             \
   _sayMessage_noX(severity, cat, number __VA_OPT__(, ) __VA_ARGS__))
