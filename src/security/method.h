// Reading the security method file.
#pragma once

namespace zul {

inline constexpr char kSecurityMethodFile[] = "/etc/zul.security";

// Lines of the method file are read in pieces of at most this many characters; the rest of a
// longer line is read as the next line.
inline constexpr int kMethodLineRoom = 78;

// Reads the method file `file` and returns pm_sec_meth's result (ZUL_SEC_METH_*): for "HVSEC"
// both `sec_lib` and `cu_lib` must exist. An open or read failure gives -3; the file is
// closed on every path.
int read_security_method(const char* file, const char* sec_lib, const char* cu_lib) noexcept;

}  // namespace zul
