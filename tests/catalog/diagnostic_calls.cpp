// Diagnostic calls for the compile-time check, one case per build (ZUL_CALL_CASE): case 0
// holds every form the check accepts and is part of the build; every other case is one that
// must not compile, and its test expects the check's own words in the compiler's output.
#include "messages/diagnostic_check.h"
#include "messages/msgid_ranges.h"
#include "settings/parse.h"
#include "zul/messages.h"

namespace zul::msgid {
namespace {

// 0031-330 reads one text; 0031-332 reads two ints; 0031-145 reads two texts.
#if ZUL_CALL_CASE == 0
[[maybe_unused]] void accepted(const char* name, int type, Takes<const char*, const char*> n,
                               int given) {
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, num("0031-330"), name);
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, num("0031-330"), "literal");
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, num("0031-332"), type, 'c');
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, n, name, static_cast<char*>(nullptr));
  constexpr Takes<int, int> typed = num("0031-332");
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, typed, type, type);
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, Unchecked{given}, name, name);
  static_assert(settings::num("0031-308") == num("0031-308"));  // reads two texts
  static_assert(settings::num("0031-082") == num("0031-082"));  // reads one of the two
  static_assert(settings::num("0031-092") == num("0031-092"));  // reads neither
}
#elif ZUL_CALL_CASE == 1  // an argument missing
void refused() { _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, num("0031-330")); }
#elif ZUL_CALL_CASE == 2  // one argument too many
void refused() { _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, num("0031-330"), "x", 1); }
#elif ZUL_CALL_CASE == 3  // an int where the text reads a text
void refused() { _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, num("0031-330"), 5); }
#elif ZUL_CALL_CASE == 4  // a number whose text nobody checked
void refused(int n) { _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, n, "x"); }
#elif ZUL_CALL_CASE == 5  // a typed number written with an id whose text reads otherwise
[[maybe_unused]] constexpr Takes<int> refused = num("0031-330");
#elif ZUL_CALL_CASE == 6  // a typed number called with other arguments than its type says
void refused(Takes<int> n) { _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, n, "x"); }
#elif ZUL_CALL_CASE == 7  // a settings diagnostic whose text reads an int (0031-306)
[[maybe_unused]] constexpr int refused = settings::num("0031-306");
#endif

}  // namespace
}  // namespace zul::msgid
