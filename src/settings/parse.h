// The settings parse: the rule kinds a setting is read with, the per-parse state, and the
// row types of the environment pass and of the flag table. A row's behaviour is read off its
// table line; the few settings that do not fit a rule kind name a function of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string_view>

#include "messages/diagnostic_check.h"
#include "messages/msgid_ranges.h"
#include "zul/messages.h"

namespace zul::settings {

// Every settings diagnostic is written with two texts, empty where there is nothing to show
// (say() in scan.h): the number of an id whose text reads at most those two, checked when it
// is compiled.
consteval int num(std::string_view id) {
  const int n = msgid::num(id);
  if (!msgid::text_reads<const char*, const char*>(n, true))
    msgid::the_arguments_differ_from_the_catalog_text();
  return n;
}

// Where a value came from. Environment texts are copied into text settings; flag values are
// the argument-vector entries themselves.
enum class Form : uint8_t { Env, Flag };

enum class Kind : uint8_t {
  Int,      // pm_check_int within lo..hi into ivar (a scratch int when null)
  Bool,     // yes/no into ivar; tvar receives the word (env: heap "YES"/"NO"; flag: the entry)
  Text,     // the text into tvar; "NULL" (and maybe "") stores null; warns off the word list
  Keyword,  // upper-cased in place; a listed word stores its number, else a number lo..hi
  Letter,   // the first character, either case, picks a listed number
  Size,     // upper-cased in place; digits and a K/M/G letter among l1, l2; product into ivar
  Choice,   // one of the listed upper-case words, compared without regard to case
  Value,    // a named function reads the value (same call in both forms)
  Special,  // named functions own the whole row and the whole flag
};

enum class Read : uint8_t {
  Flag,       // F: only when its flag was not given
  FlagChild,  // F, C: only when its flag was not given and not in child mode
  Always,     // A
  NotChild,   // only outside child mode
};

enum class Written : uint8_t { Never, Valid, Always };

// The two text arguments of a diagnostic: "" "", value "", label "", or label value.
enum class Args : uint8_t { None, Value, Label, LabelValue };

enum class NullWhen : uint8_t { Never, Word, WordOrEmpty };

struct Diag {
  int num = 0;    // message number; for sizes the scan message
  int num2 = 0;   // for sizes the range message
  int severity = ZUL_SEV_ERROR;
  Args args = Args::None;
  const char* label = nullptr;  // overrides the row's name or the flag's long name
  bool counted = true;
};

struct Word {
  std::string_view text;
  int value;
};

struct Parse;
struct Scan;
struct EnvRow;
struct FlagRow;

// What reading one value gave: whether it was good, whether the parse must end now, and the
// text a flag writes into the environment.
struct Outcome {
  bool valid;
  bool end;
  const char* text;
};

using ValueFn = Outcome (*)(Parse&, Form, const Diag&, const char* label, char* value);
using EnvFn = bool (*)(Parse&, const EnvRow&, char* value);   // true: the parse ends
using FlagFn = bool (*)(Parse&, Scan&, const FlagRow&);       // true: the parse ends

struct Rule {
  Kind kind = Kind::Int;
  int* ivar = nullptr;
  char** tvar = nullptr;
  int* marker = nullptr;  // set to 1 whenever a value was read (procs_set, euilib_set, ...)
  int lo = 0;
  int hi = 0;
  std::span<const Word> words{};
  bool fallback_int = false;  // Keyword: an unlisted value is a number lo..hi
  char l1 = 0, l2 = 0;        // Size letters
  NullWhen null_when = NullWhen::Never;
  bool upper = false;          // Choice flag form: the environment gets the upper-cased text
  bool bad_ends_parse = false; // Choice flag form
  ValueFn value_fn = nullptr;
  EnvFn env_fn = nullptr;
  FlagFn flag_fn = nullptr;
};

// What an absent variable leaves behind.
struct Default {
  bool set_int = false;
  int ival = 0;
  bool set_text = false;
  char* tval = nullptr;
  const char* env = nullptr;  // also written as name=env
};

struct EnvRow {
  const char* name;
  Read read;
  Rule rule;
  Default unset;
  Diag diag;
  bool empty_is_unset = false;
  bool preset = false;  // the default is applied before the value is read
};

enum class FlagKind : uint8_t { Setting, EnvOnly, Plain, Ignore };

struct FlagRow {
  const char* name;
  const char* alias;
  FlagKind kind;
  int row;          // the setting's environment-pass row (its given marker), or -1
  const char* env;  // the variable a flag writes
  Rule rule;
  Written written;
  Diag diag;
  int refusal;      // child mode refuses the flag with this ATTENTION message; 0 never
};

inline constexpr int kMaxRows = 64;

struct Parse {
  bool child = false;
  int errors = 0;
  bool given[kMaxRows] = {};
};

// The argument scan's position: the entry under examination and the entries left.
struct Scan {
  char** argv;
  int index;
  int remaining;
  int count;
  int remove;

  char* at() const { return argv[index]; }
  bool more() const { return remaining > 0; }
  // Removes the entry at index, or steps over it when the parse keeps the vector.
  void take();
  // The entry after the one at index, or null.
  char* after() const { return remaining > 1 ? argv[index + 1] : nullptr; }
};

// Writes a diagnostic with the arguments its Diag asks for and counts it when it counts.
void report(Parse& p, const Diag& d, int num, const char* label, const char* value);
// The two text arguments a Diag asks for.
struct ArgPair {
  const char* a1;
  const char* a2;
};
ArgPair args_of(const Diag& d, const char* label, const char* value);
// "0031-308" with a label and a value, counted.
void bad_value(Parse& p, const char* label, const char* value);

// Reads one value by its rule (everything but Special).
Outcome apply_rule(Parse& p, Form form, const Rule& r, const Diag& d, const char* label,
                   char* value);

// The environment pass over every row; false when a row ended the parse.
bool environment_pass(Parse& p);
// The flag whose name or alias is `arg`, or null.
const FlagRow* find_flag(const char* arg);
// Every flag, in table order (for tools that generate arguments).
std::span<const FlagRow> flag_table();
// Handles a recognised flag whose entry has been taken; the scan is on its value. True when
// the parse ends.
bool handle_flag(Parse& p, Scan& s, const FlagRow& f);

// Working copies of list values hold this many characters with the NUL; longer values are bad.
inline constexpr size_t kWorkArea = 80;

}  // namespace zul::settings
