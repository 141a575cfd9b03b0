#include "pmix_detect.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>

namespace zul::launcher {
namespace {

// A needed-library table longer than this is no program's.
constexpr uint64_t kMaxStrtab = 1u << 20;
constexpr uint64_t kMaxEntries = 1u << 16;

bool read_at(int fd, void* into, size_t size, uint64_t offset) {
  return pread64(fd, into, size, static_cast<off64_t>(offset)) == static_cast<ssize_t>(size);
}

template <typename Ehdr, typename Phdr, typename Dyn>
bool read_needed(int fd, std::vector<std::string>& out) {
  Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0) || eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > kMaxEntries) return false;
  std::vector<Phdr> ph(eh.e_phnum);
  if (!read_at(fd, ph.data(), ph.size() * sizeof(Phdr), eh.e_phoff)) return false;
  const Phdr* dynamic = nullptr;
  for (const Phdr& p : ph)
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
  if (dynamic == nullptr || dynamic->p_filesz / sizeof(Dyn) > kMaxEntries) return false;
  std::vector<Dyn> dyn(static_cast<size_t>(dynamic->p_filesz / sizeof(Dyn)));
  if (!read_at(fd, dyn.data(), dyn.size() * sizeof(Dyn), dynamic->p_offset)) return false;
  uint64_t strtab = 0, strsz = 0;
  for (const Dyn& d : dyn) {
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  if (strsz == 0 || strsz > kMaxStrtab) return false;
  // The table's address, as a file offset through the segment that loads it.
  uint64_t offset = 0;
  bool found = false;
  for (const Phdr& p : ph) {
    if (p.p_type == PT_LOAD && strtab >= p.p_vaddr && strtab + strsz <= p.p_vaddr + p.p_filesz) {
      offset = p.p_offset + (strtab - p.p_vaddr);
      found = true;
    }
  }
  if (!found) return false;
  std::string table(static_cast<size_t>(strsz), '\0');
  if (!read_at(fd, table.data(), table.size(), offset)) return false;
  for (const Dyn& d : dyn) {
    if (d.d_tag != DT_NEEDED || d.d_un.d_val >= strsz) continue;
    out.emplace_back(table.c_str() + static_cast<size_t>(d.d_un.d_val));
  }
  return true;
}

}  // namespace

bool needed_libraries(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char ident[EI_NIDENT];
  bool ok = read_at(fd, ident, sizeof ident, 0) && memcmp(ident, ELFMAG, SELFMAG) == 0;
  if (ok && ident[EI_CLASS] == ELFCLASS64) ok = read_needed<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, out);
  else if (ok && ident[EI_CLASS] == ELFCLASS32) ok = read_needed<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, out);
  else ok = false;
  close(fd);
  return ok;
}

bool is_pmix_library(const std::string& name) {
  // Open MPI's libraries carry its ABI's number 40 (MPICH's are libmpi.so.12); its run-time
  // and the PMIx client library are named for themselves.
  if (name.starts_with("libmpi") && name.find(".so.40") != std::string::npos) return true;
  for (const char* prefix : {"libpmix.so", "libopen-pal.so", "libopen-rte.so"})
    if (name.starts_with(prefix)) return true;
  return false;
}

std::string find_program(const std::string& program, const char* path_env) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  const std::string path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  size_t at = 0;
  for (;;) {
    const size_t colon = path.find(':', at);
    std::string_view dir = std::string_view(path).substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append("/").append(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return {};
    at = colon + 1;
  }
}

bool wants_pmix(const std::vector<std::vector<std::string>>& lines) {
  std::set<std::string> seen;
  for (const std::vector<std::string>& argv : lines) {
    if (argv.empty() || !seen.insert(argv[0]).second) continue;
    std::vector<std::string> needed;
    if (!needed_libraries(find_program(argv[0], getenv("PATH")), needed)) continue;
    for (const std::string& name : needed)
      if (is_pmix_library(name)) return true;
  }
  return false;
}

}  // namespace zul::launcher
