// Finding the catalog of the installation the running libzul.so belongs to, from the path the
// loader opened it by.

// stat() on 32-bit x86 fails with EOVERFLOW for files with 64-bit inode numbers or sizes.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "messages/installed_catalog.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/alloc.h"

// ZUL_LOCALE_FROM_LIBDIR, from the build: the locale directory relative to the library's.
namespace zul::msg {
namespace {

// The directory of the shared library this code is in, as a new text; null when the code is
// linked into the program itself (the loader names the program "" in its list).
char* own_library_directory() noexcept {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&installed_catalog), &info,
              reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0')
    return nullptr;
  const char* slash = strrchr(map->l_name, '/');
  if (slash == nullptr) return duplicate(".", ZUL_MSG_SITE("cat_path"));
  const size_t length = slash == map->l_name ? 1 : static_cast<size_t>(slash - map->l_name);
  char* dir = allocate_array<char>(length + 1, ZUL_MSG_SITE("cat_path"));
  memcpy(dir, map->l_name, length);
  dir[length] = '\0';
  return dir;
}

bool is_regular_file(const char* path) noexcept {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// "<dir>/<locale dir>/<locale>/<name>", or without the locale part when `locale` is null.
char* candidate(const char* dir, const char* locale, const char* name) noexcept {
  const char* const parts[] = {dir, "/", ZUL_LOCALE_FROM_LIBDIR, "/",
                               locale != nullptr ? locale : "", locale != nullptr ? "/" : "",
                               name};
  size_t length = 1;
  for (const char* part : parts) length += strlen(part);
  char* path = allocate_array<char>(length, ZUL_MSG_SITE("cat_path"));
  path[0] = '\0';
  for (const char* part : parts) strcat(path, part);
  return path;
}

}  // namespace

char* installed_catalog(const char* locale, const char* cat_name) noexcept {
  char* const dir = own_library_directory();
  if (dir == nullptr) return nullptr;
  char* found = nullptr;
  const bool c_alone = locale != nullptr && strcmp(locale, "C") == 0;
  const char* const locales[] = {locale, "C"};
  for (const char* each : locales) {
    if (each != locale && c_alone) break;
    char* path = candidate(dir, each, cat_name);
    if (is_regular_file(path)) {
      found = path;
      break;
    }
    free(path);
  }
  free(dir);
  return found;
}

}  // namespace zul::msg
