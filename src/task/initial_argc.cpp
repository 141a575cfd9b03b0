// Finding the initial stack's argument count. Every test is a plain comparison of words the
// loader laid out; anything unexpected (a vector the loader built elsewhere, a loader that ran
// as a command and left its own arguments in place) answers null, and the count stays as it is.
#include "task/initial_argc.h"

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>

namespace zul {
namespace {

// More entries than any kernel passes; a walk that gets this far is not on an auxiliary vector.
constexpr int kMaxAuxEntries = 256;

// The auxiliary vector at aux carries this process's random bytes and program headers, which
// no other array of words does.
bool is_own_aux_vector(const ElfW(auxv_t)* aux) noexcept {
  const unsigned long random = getauxval(AT_RANDOM);
  const unsigned long phdr = getauxval(AT_PHDR);
  if (random == 0 || phdr == 0) return false;
  bool random_seen = false;
  bool phdr_seen = false;
  for (int i = 0; i < kMaxAuxEntries && aux[i].a_type != AT_NULL; ++i) {
    if (aux[i].a_type == AT_RANDOM) random_seen = aux[i].a_un.a_val == random;
    if (aux[i].a_type == AT_PHDR) phdr_seen = aux[i].a_un.a_val == phdr;
  }
  return random_seen && phdr_seen;
}

}  // namespace

long* find_initial_argc(int argc, char** argv, char** envp) noexcept {
  if (argc < 1 || argv == nullptr || envp == nullptr) return nullptr;
  if (argv[argc] != nullptr || envp != argv + argc + 1) return nullptr;
  char** end_of_env = envp;
  while (*end_of_env != nullptr) ++end_of_env;
  if (!is_own_aux_vector(reinterpret_cast<const ElfW(auxv_t)*>(end_of_env + 1))) return nullptr;
  // The word below argv, read without assuming anything about its type first.
  char* below = reinterpret_cast<char*>(argv) - sizeof(long);
  long count = 0;
  memcpy(&count, below, sizeof count);
  if (count != argc) return nullptr;
  return reinterpret_cast<long*>(below);
}

}  // namespace zul
