// Reading one value by its rule kind, the same code for an environment value and a flag value;
// the differences between the two forms are the few marked below.
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "settings/parse.h"
#include "settings/scan.h"
#include "zul/settings.h"

namespace zul::settings {

// The index and the remaining count are passed by address so that pm_delete_arg can move the scan
// on; at() and more() then describe the following entry.
void Scan::take() { pm_delete_arg(remove, &index, &remaining, count, argv); }

// A label in the Diag replaces the caller's, but it shows only for Label and LabelValue; the other
// two forms drop it.
ArgPair args_of(const Diag& d, const char* label, const char* value) {
  if (d.label != nullptr) label = d.label;
  switch (d.args) {
    case Args::None: return {"", ""};
    case Args::Value: return {value, ""};
    case Args::Label: return {label, ""};
    case Args::LabelValue: return {label, value};
  }
  return {"", ""};
}

// The number is a parameter of its own because a size has two messages: read_size passes d.num for
// a malformed text and d.num2 for a range failure. A counted report makes pm_parse_args return -1
// at the end.
void report(Parse& p, const Diag& d, int num, const char* label, const char* value) {
  const ArgPair a = args_of(d, label, value);
  say(d.severity, num, a.a1, a.a2);
  if (d.counted) ++p.errors;
}

void bad_value(Parse& p, const char* label, const char* value) {
  say(ZUL_SEV_ERROR, num("0031-308"), label, value);
  ++p.errors;
}

namespace {

// The comparison is exact, so callers that accept either case must upper-case the text first.
const Word* find_word(std::span<const Word> words, const char* text) {
  for (const Word& w : words) {
    if (std::string_view(text) == w.text) return &w;
  }
  return nullptr;
}

// Works on the text as it stands, leaving a flag's argument in the case the user typed.
const Word* find_word_upper(std::span<const Word> words, const char* text) {
  for (const Word& w : words) {
    if (equals_upper(text, w.text)) return &w;
  }
  return nullptr;
}

// Only upper-case "NULL" is the null word; "null" is ordinary text. Under Never and Word, an empty
// string is stored as an empty string.
bool is_null_word(NullWhen rule, const char* text) {
  switch (rule) {
    case NullWhen::Never: return false;
    case NullWhen::Word: return strcmp(text, "NULL") == 0;
    case NullWhen::WordOrEmpty: return text[0] == '\0' || strcmp(text, "NULL") == 0;
  }
  return false;
}

Outcome read_int(Parse& p, const Rule& r, const Diag& d, const char* label, char* value) {
  // Rules without a target, such as those of environment-only flags, still need somewhere for the
  // checked number to go.
  int scratch = 0;
  const ArgPair a = args_of(d, label, value);
  const bool bad = pm_check_int(value, r.lo, r.hi, r.ivar != nullptr ? r.ivar : &scratch, d.num,
                                a.a1, a.a2) != 0;
  // pm_check_int has already been given the message number and its texts, so only the counting is
  // left; calling report() here would repeat the diagnostic.
  if (bad && d.counted) ++p.errors;
  return {!bad, false, value};
}

Outcome read_bool(Parse& p, Form form, const Rule& r, const Diag& d, const char* label,
                  char* value) {
  const ArgPair a = args_of(d, label, value);
  int yes = 0;
  char** copy = nullptr;
  // The environment keeps the word itself; a flag's text setting is the entry as typed.
  if (form == Form::Env) copy = r.tvar;
  else if (r.tvar != nullptr) *r.tvar = value;
  const bool bad = pm_check_bool(value, &yes, copy, d.num, a.a1, a.a2) != 0;
  if (bad) {
    if (d.counted) ++p.errors;
    return {false, false, value};
  }
  if (r.ivar != nullptr) *r.ivar = yes;
  return {true, false, yes != 0 ? "YES" : "NO"};
}

Outcome read_text(Parse& p, Form form, const Rule& r, const Diag& d, const char* label,
                  char* value) {
  char* stored = nullptr;
  if (!is_null_word(r.null_when, value)) {
    // An unlisted word is reported but still stored, and the outcome remains valid.
    if (!r.words.empty() && find_word(r.words, value) == nullptr)
      report(p, d, d.num, label, value);
    if (form == Form::Env) pm_store_EV(value, &stored);
    else stored = value;
  }
  *r.tvar = stored;
  // A null result counts as not valid although nothing was diagnosed, which keeps a Written::Valid
  // flag from writing "NULL" into the environment.
  return {stored != nullptr, false, value};
}

Outcome read_keyword(Parse& p, const Rule& r, const Diag& d, const char* label, char* value) {
  // The text is changed in place, so the returned value, and with it what a flag writes to the
  // environment, is in upper case.
  uppers(value);
  if (const Word* w = find_word(r.words, value)) {
    *r.ivar = w->value;
    return {true, false, value};
  }
  // Listed words are tried first, so a word that looks like a number keeps its listed meaning.
  if (r.fallback_int) return read_int(p, r, d, label, value);
  report(p, d, d.num, label, value);
  return {false, false, value};
}

Outcome read_letter(Parse& p, const Rule& r, const Diag& d, const char* label, char* value) {
  // The cast is required because toupper is undefined for negative char values. Only the first
  // character is examined, so the listed words must be single upper-case letters.
  const char first[2] = {static_cast<char>(toupper(static_cast<unsigned char>(value[0]))), '\0'};
  if (const Word* w = value[0] != '\0' ? find_word(r.words, first) : nullptr) {
    *r.ivar = w->value;
    return {true, false, value};
  }
  report(p, d, d.num, label, value);
  return {false, false, value};
}

Outcome read_size(Parse& p, const Rule& r, const Diag& d, const char* label, char* value) {
  uppers(value);
  const char letters[] = {r.l1, r.l2};
  // The length is given explicitly because the array has no terminating NUL.
  const SizeScan s = scan_size(value, std::string_view(letters, 2));
  if (!s.ok) {
    report(p, d, d.num, label, value);
    return {false, false, value};
  }
  const SizeProduct product = size_product(s.number, s.suffix);
  // The setting is an int: from 2 GiB up to the 4 GiB the suffix limits admit, the product
  // would wrap (2G to INT_MIN, 4G to 0), so such a size is out of range like a larger one.
  if (!product.ok || product.exact > INT_MAX) {
    report(p, d, d.num2, label, value);
    return {false, false, value};
  }
  *r.ivar = product.value;
  return {true, false, value};
}

Outcome read_choice(Parse& p, Form form, const Rule& r, const Diag& d, const char* label,
                    char* value) {
  if (form == Form::Env) {
    // The environment's own text is upper-cased for every later reader.
    uppers(value);
    const bool valid = find_word(r.words, value) != nullptr;
    if (!valid) report(p, d, d.num, label, value);
    // The pointer itself is kept, without a copy and even for an unlisted word; the flag form
    // stores a word only when it is valid.
    if (r.tvar != nullptr) *r.tvar = value;
    return {valid, false, value};
  }
  // The flag's caller writes the environment and keeps the written text (see handle_flag).
  const bool valid = find_word_upper(r.words, value) != nullptr;
  if (!valid) report(p, d, d.num, label, value);
  // An unlisted word ends the parse only in the flag form and only when the row asks for it.
  return {valid, !valid && r.bad_ends_parse, value};
}

}  // namespace

Outcome apply_rule(Parse& p, Form form, const Rule& r, const Diag& d, const char* label,
                   char* value) {
  // The marker records that a value was supplied, so it is set before reading and stays set if the
  // value proves bad.
  if (r.marker != nullptr) *r.marker = 1;
  switch (r.kind) {
    case Kind::Int: return read_int(p, r, d, label, value);
    case Kind::Bool: return read_bool(p, form, r, d, label, value);
    case Kind::Text: return read_text(p, form, r, d, label, value);
    case Kind::Keyword: return read_keyword(p, r, d, label, value);
    case Kind::Letter: return read_letter(p, r, d, label, value);
    case Kind::Size: return read_size(p, r, d, label, value);
    case Kind::Choice: return read_choice(p, form, r, d, label, value);
    case Kind::Value: return r.value_fn(p, form, d, label, value);
    // Special rows are dispatched by handle_flag before this point; reaching here yields an
    // invalid outcome with no diagnostic.
    case Kind::Special: break;
  }
  return {false, false, value};
}

}  // namespace zul::settings
