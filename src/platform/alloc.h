// The library's one allocation path. An allocation failure is never returned to a caller: the
// first thread to meet one frees the reserve block, reports where it happened, and every
// failure ends the process with exit(1). Call sites name themselves with ZUL_SITE (a numbered
// "0031-000" report with file and line) or, inside the message subsystem, which cannot report
// through itself, ZUL_MSG_SITE(label) (a plain line on standard error naming the object).
#pragma once

#include <stddef.h>
#include <stdlib.h>

namespace zul {

struct AllocSite {
  const char* file;
  int line;
  const char* label;  // null: numbered report; else the plain-line form with this label
};

#define ZUL_SITE (::zul::AllocSite{__FILE_NAME__, __LINE__, nullptr})
#define ZUL_MSG_SITE(label) (::zul::AllocSite{__FILE_NAME__, __LINE__, (label)})

// Applies the out-of-memory rule for a failure at `site`. Never returns.
[[noreturn]] void out_of_memory(const AllocSite& site) noexcept;

// malloc/realloc/strdup that apply the rule instead of returning null.
void* allocate(size_t size, const AllocSite& site) noexcept;
void* reallocate(void* block, size_t size, const AllocSite& site) noexcept;
char* duplicate(const char* text, const AllocSite& site) noexcept;

// A count whose byte size does not fit in size_t is a failed allocation, never a short block.
template <class T>
T* allocate_array(size_t count, const AllocSite& site) noexcept {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) out_of_memory(site);
  return static_cast<T*>(allocate(bytes, site));
}

// Start-up's first action: the 4096-byte reserve that the rule frees before reporting.
// Without it the rule still ends the process, silently. A reserve already in place is kept.
void allocate_reserve() noexcept;

// Owns a malloc'ed block for a scope; release() hands it on.
template <class T>
class MallocPtr {
 public:
  MallocPtr() noexcept = default;
  explicit MallocPtr(T* p) noexcept : p_(p) {}
  ~MallocPtr() { free(p_); }
  MallocPtr(MallocPtr&& o) noexcept : p_(o.release()) {}
  MallocPtr& operator=(MallocPtr&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  MallocPtr(const MallocPtr&) = delete;
  MallocPtr& operator=(const MallocPtr&) = delete;

  T* get() const noexcept { return p_; }
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) noexcept {
    free(p_);
    p_ = p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace zul
