#include "elf_needed.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace zul::link {
namespace {

// What is read of a program at most: its program headers and its dynamic section and string
// table must lie within it (they are near the start of every linked program).
constexpr off_t kReadLimit = 64 << 20;

bool read_at(int fd, off_t at, void* into, size_t n) {
  if (at < 0 || at > kReadLimit) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, static_cast<char*>(into) + done, n - done, at + static_cast<off_t>(done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

template <class Ehdr, class Phdr, class Dyn>
std::vector<std::string> needed_of(int fd) {
  std::vector<std::string> out;
  Ehdr eh;
  if (!read_at(fd, 0, &eh, sizeof eh) || eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > 256) return out;
  std::vector<Phdr> ph(eh.e_phnum);
  if (!read_at(fd, static_cast<off_t>(eh.e_phoff), ph.data(), ph.size() * sizeof(Phdr))) return out;
  // The string table is named by its address: the loadable segment that holds it gives its
  // place in the file.
  auto file_offset = [&](uint64_t addr, uint64_t& off) {
    for (const Phdr& p : ph) {
      if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz) {
        off = p.p_offset + (addr - p.p_vaddr);
        return true;
      }
    }
    return false;
  };
  for (const Phdr& p : ph) {
    if (p.p_type != PT_DYNAMIC || p.p_filesz > (1 << 20)) continue;
    std::vector<Dyn> dyn(static_cast<size_t>(p.p_filesz / sizeof(Dyn)));
    if (!read_at(fd, static_cast<off_t>(p.p_offset), dyn.data(), dyn.size() * sizeof(Dyn))) return out;
    uint64_t strtab = 0, strsz = 0;
    bool have_tab = false;
    for (const Dyn& d : dyn) {
      if (d.d_tag == DT_STRTAB) {
        strtab = d.d_un.d_ptr;
        have_tab = true;
      }
      if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    }
    uint64_t at = 0;
    if (!have_tab || strsz == 0 || strsz > (1 << 20) || !file_offset(strtab, at)) return out;
    std::string strings(static_cast<size_t>(strsz), '\0');
    if (!read_at(fd, static_cast<off_t>(at), strings.data(), strings.size())) return out;
    for (const Dyn& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED && d.d_un.d_val < strings.size())
        out.emplace_back(strings.c_str() + d.d_un.d_val);
    }
    break;
  }
  return out;
}

}  // namespace

std::vector<std::string> needed_libraries(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st;
  unsigned char ident[EI_NIDENT] = {};
  std::vector<std::string> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_at(fd, 0, ident, sizeof ident) &&
      memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == ELFDATA2LSB) {
    if (ident[EI_CLASS] == ELFCLASS64) out = needed_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
    if (ident[EI_CLASS] == ELFCLASS32) out = needed_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
  }
  close(fd);
  return out;
}

std::string program_file(const std::string& argv0, const char* path) {
  if (argv0.empty()) return {};
  if (argv0.find('/') != std::string::npos) return argv0;
  const std::string_view dirs(path != nullptr ? path : "/bin:/usr/bin");
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string_view::npos) colon = dirs.size();
    // An empty entry is the working directory.
    const std::string_view dir = colon == at ? std::string_view(".") : dirs.substr(at, colon - at);
    const std::string file = std::string(dir) + "/" + argv0;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return file;
    at = colon + 1;
  }
  return {};
}

}  // namespace zul::link
