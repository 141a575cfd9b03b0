// The catalog the installation put beside the library: <libdir>/../share/locale, wherever the
// prefix is. Looked for only after the NLSPATH search found nothing, so that a program started
// with the default NLSPATH (which names /usr/share/locale) still finds its own catalog.
#pragma once

namespace zul::msg {

// The path of the installed catalog `cat_name` for `locale` (null: no locale name), as a new
// text the caller frees, or null when there is none. Candidates, in order:
// <locale dir>/<locale>/<cat_name> (<locale dir>/<cat_name> without a locale name), then
// <locale dir>/C/<cat_name>, the catalog every installation has. Only a regular file counts.
// Quiet: nothing is written and nothing is noted among the candidates the search reports,
// which stay those of NLSPATH. Null as well when this code is not in a shared library (the
// launcher, the tests), which has no installed catalog beside it.
char* installed_catalog(const char* locale, const char* cat_name) noexcept;

}  // namespace zul::msg
