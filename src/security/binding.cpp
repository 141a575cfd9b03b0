// Loads the cluster security library pair and binds the functions its callers use, by name,
// into two exported tables. The functions are never called here.
#include "security/binding.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>

#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "platform/alloc.h"
#include "zul/messages.h"
#include "zul/security.h"

ZUL_EXPORT_VAR constinit void* clsv_sec = nullptr;
ZUL_EXPORT_VAR constinit void* clsv_cu = nullptr;
ZUL_EXPORT_VAR constinit void** sec_dlsyms = nullptr;
ZUL_EXPORT_VAR constinit void** cu_dlsyms = nullptr;

namespace zul {
namespace {

// Table order is part of the interface: entry i of sec_dlsyms is kSecFunctions[i].
constexpr std::array<const char*, ZUL_SEC_DLSYMS_COUNT> kSecFunctions{
    "sec_complete_sec_context", "sec_create_id_context",  "sec_end",
    "sec_end_context",          "sec_get_auth_methods",   "sec_login_as_service",
    "sec_receive_sec_context",  "sec_reconcile_auth_methods", "sec_release_buffer",
    "sec_setup_socket",         "sec_start",              "sec_start_sec_context",
    "sec_user_valid",
};
constexpr std::array<const char*, ZUL_CU_DLSYMS_COUNT> kCuFunctions{
    "cu_get_errmsg_1",
    "cu_get_error_1",
    "cu_rel_errmsg_1",
    "cu_rel_error_1",
};

// A table with every entry null, so a caller never finds an unbound entry holding garbage.
template <std::size_t N>
void** make_table() noexcept {
  void** table = allocate_array<void*>(N, ZUL_SITE);
  for (std::size_t i = 0; i < N; ++i) table[i] = nullptr;
  return table;
}

// Fills `table` in order from `handle`. Returns false, after "0031-010" naming it, at the
// first function the library lacks; its entry and those after it stay null.
template <std::size_t N>
bool bind_table(void* handle, const std::array<const char*, N>& names, void** table) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    table[i] = dlsym(handle, names[i]);
    if (table[i] == nullptr) {
      _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-010"), names[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int bind_security_libraries(const char* sec_path, const char* cu_path) noexcept {
  clsv_sec = dlopen(sec_path, RTLD_NOW | RTLD_GLOBAL);
  clsv_cu = dlopen(cu_path, RTLD_NOW | RTLD_GLOBAL);
  if (clsv_sec == nullptr || clsv_cu == nullptr) return 1;

  sec_dlsyms = make_table<ZUL_SEC_DLSYMS_COUNT>();
  cu_dlsyms = make_table<ZUL_CU_DLSYMS_COUNT>();
  if (!bind_table(clsv_sec, kSecFunctions, sec_dlsyms)) return -1;
  if (!bind_table(clsv_cu, kCuFunctions, cu_dlsyms)) return -1;
  return 0;
}

}  // namespace zul

// The fixed paths only: nothing in the environment or the arguments can make this load any
// other library into the task.
ZUL_EXPORT int dlopen_and_get_clsv_syms(void) {
  return zul::bind_security_libraries(zul::kSecLibrary, zul::kCuLibrary);
}
