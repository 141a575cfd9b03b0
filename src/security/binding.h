// Binding the cluster security libraries by function name.
#pragma once

namespace zul {

inline constexpr char kSecLibrary[] = "/usr/lib/libhv_sec.so";
inline constexpr char kCuLibrary[] = "/usr/lib/libhv_cu.so";

// Loads `sec_path` into clsv_sec and `cu_path` into clsv_cu (immediate binding, global
// symbols; both loads are attempted) and fills sec_dlsyms and cu_dlsyms. Returns
// dlopen_and_get_clsv_syms's result. Handles stay loaded on every path.
int bind_security_libraries(const char* sec_path, const char* cu_path) noexcept;

}  // namespace zul
