#include "held_output.h"

#include "held_writer.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zul::launcher {
namespace {

// Memory files open at once, over all tasks: a job of thousands of tasks must not spend the
// descriptors zul needs for its links on them. Past this, held output waits in memory.
constexpr int kMaxFiles = 64;
int files_open = 0;

}  // namespace

// Only moved while nothing of it is with the writer thread (a vector's growth before the job).
HeldOutput::HeldOutput(HeldOutput&& o) noexcept
    : any_(o.any_), file_(o.file_), file_size_(o.file_size_), file_failed_(o.file_failed_), memory_(std::move(o.memory_)) {
  o.any_ = false;
  o.file_ = -1;
  o.file_size_ = 0;
}

HeldOutput::~HeldOutput() { clear(); }

void HeldOutput::add(std::string&& bytes) {
  if (bytes.empty()) return;
  any_ = true;
  held_writer::submit(*this, std::move(bytes));
}

void HeldOutput::write_now(std::string_view bytes) {
  if (memory_.empty() && !file_failed_) {
    if (file_ < 0 && files_open < kMaxFiles) {
      file_ = memfd_create("zul-held-output", MFD_CLOEXEC);
      if (file_ >= 0) ++files_open;
    }
    while (file_ >= 0 && !bytes.empty()) {
      const ssize_t w = write(file_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      file_size_ += static_cast<uint64_t>(w);
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    if (bytes.empty()) return;
    file_failed_ = true;
  }
  memory_.emplace_back(bytes);
}

void HeldOutput::move_to(link::WriteQueue& q) {
  if (!any_) return;
  held_writer::wait_idle();
  any_ = false;
  if (file_ >= 0) {
    q.push_file(file_, 0, file_size_);
    file_ = -1;
    --files_open;
  }
  file_size_ = 0;
  file_failed_ = false;
  for (std::string& m : memory_) q.push(std::move(m));
  memory_.clear();
}

void HeldOutput::clear() {
  if (any_) held_writer::wait_idle();
  any_ = false;
  if (file_ >= 0) {
    close(file_);
    --files_open;
  }
  file_ = -1;
  file_size_ = 0;
  file_failed_ = false;
  memory_.clear();
}

}  // namespace zul::launcher
