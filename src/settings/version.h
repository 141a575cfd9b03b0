// The version request: "-v" as a program's only argument runs the version script.
#pragma once

namespace zul::settings {

// Points the version request at another script (tests); null restores the built-in path.
// The text must outlive the parse.
void set_version_script(const char* path) noexcept;

}  // namespace zul::settings
