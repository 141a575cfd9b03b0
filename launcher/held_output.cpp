#include "held_output.h"

#include "held_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace zul::launcher {
namespace {

// Memory files open at once, over all tasks: a job of thousands of tasks must not spend the
// descriptors zul needs for its links on them. Past this, held output waits in the heap.
constexpr int kMaxFiles = 64;
int files_open = 0;

// Held bytes in memory files and the heap, over all tasks. Only the writer thread adds to it
// and only the event loop takes from it, after waiting for the writer to be idle.
uint64_t memory_bound = 0;  // read from ZUL_HELD_MEMORY (MiB) at the first need
uint64_t memory_held = 0;

uint64_t bound() {
  if (memory_bound == 0) {
    const char* v = getenv("ZUL_HELD_MEMORY");
    char* end = nullptr;
    const unsigned long long mib = v != nullptr ? strtoull(v, &end, 10) : 0;
    memory_bound = (v != nullptr && end != v && *end == '\0' && mib > 0 && mib < (1ull << 20))
                       ? mib << 20
                       : 64u << 20;
  }
  return memory_bound;
}

// The job's file on disk for held output past the bound: opened at the first need, appended
// to only, and kept until zul ends (its spans are queued without being closed).
int spill_file = -1;
uint64_t spill_end = 0;
bool spill_failed = false;

std::mutex trouble_lock;
std::string trouble;  // said once by the event loop
std::atomic<bool> trouble_waiting{false};

void report(const std::string& line) {
  std::lock_guard<std::mutex> l(trouble_lock);
  trouble = line;
  trouble_waiting.store(true, std::memory_order_release);
}

const char* spill_directory() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// A file without a name in TMPDIR, the user's alone; where the file system cannot make one,
// a named one that is unlinked at once.
int open_spill_file(std::string& why) {
  const char* dir = spill_directory();
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = std::string(dir) + "/zul-held-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) {
    unlink(path.c_str());
    return fd;
  }
  why = std::string(dir) + ": " + strerror(errno);
  return -1;
}

}  // namespace

void set_held_memory_bound(uint64_t bytes) { memory_bound = bytes; }

std::string held_output_trouble() {
  if (!trouble_waiting.exchange(false, std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> l(trouble_lock);
  return std::move(trouble);
}

// Only moved while nothing of it is with the writer thread (a vector's growth before the job).
HeldOutput::HeldOutput(HeldOutput&& o) noexcept : any_(o.any_), pieces_(std::move(o.pieces_)) {
  o.any_ = false;
  o.pieces_.clear();
}

HeldOutput::~HeldOutput() { clear(); }

void HeldOutput::add(std::string&& bytes) {
  if (bytes.empty()) return;
  any_ = true;
  held_writer::submit(*this, std::move(bytes));
}

bool HeldOutput::append_memory_file(std::string_view& bytes) {
  if (pieces_.empty() || pieces_.back().kind != Piece::Memory) {
    if (files_open >= kMaxFiles) return false;
    const int fd = memfd_create("zul-held-output", MFD_CLOEXEC);
    if (fd < 0) return false;
    ++files_open;
    pieces_.push_back({Piece::Memory, fd, 0, 0, {}});
  }
  Piece& p = pieces_.back();
  while (!bytes.empty()) {
    const ssize_t w = write(p.file, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p.length += static_cast<uint64_t>(w);
    memory_held += static_cast<uint64_t>(w);
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool HeldOutput::append_spill(std::string_view& bytes) {
  if (spill_failed) return false;
  std::string why;
  if (spill_file < 0 && (spill_file = open_spill_file(why)) < 0) {
    spill_failed = true;
    report("zul: ordered output past " + std::to_string(bound() >> 20) +
           " MiB cannot go to a file in " + why + "; it waits in memory");
    return false;
  }
  // Runs of one task that follow each other in the file make one span.
  if (pieces_.empty() || pieces_.back().kind != Piece::Spill ||
      pieces_.back().offset + pieces_.back().length != spill_end)
    pieces_.push_back({Piece::Spill, spill_file, spill_end, 0, {}});
  Piece& p = pieces_.back();
  while (!bytes.empty()) {
    const ssize_t w = pwrite(spill_file, bytes.data(), bytes.size(), static_cast<off_t>(spill_end));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      spill_failed = true;
      report(std::string("zul: ordered output cannot be written to its file in ") +
             spill_directory() + ": " + (w < 0 ? strerror(errno) : "the file takes no more") +
             "; the rest waits in memory");
      return false;
    }
    p.length += static_cast<uint64_t>(w);
    spill_end += static_cast<uint64_t>(w);
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool HeldOutput::write_now(std::string&& run) {
  std::string_view bytes = run;
  if (memory_held + bytes.size() > bound() && append_spill(bytes)) return true;
  if (append_memory_file(bytes)) return true;
  // What no file took waits in the heap: the run itself where all of it is left, without a
  // copy.
  // A piece per run, not one string appended to: a string that grows doubles what it asks of
  // the heap at once. Made in place, so that where the list cannot grow the run is still whole.
  try {
    if (bytes.size() == run.size())
      pieces_.emplace_back(Piece::Heap, -1, 0, 0, std::move(run));
    else
      pieces_.emplace_back(Piece::Heap, -1, 0, 0, std::string(bytes));
  } catch (const std::bad_alloc&) {
    // What a file took is not taken again when the run is tried again.
    run.erase(0, run.size() - bytes.size());
    return false;
  }
  memory_held += bytes.size();
  return true;
}

void HeldOutput::move_to(link::WriteQueue& q) {
  if (!any_) return;
  held_writer::wait_idle();
  any_ = false;
  for (Piece& p : pieces_) {
    switch (p.kind) {
      case Piece::Memory:
        memory_held -= p.length;
        --files_open;
        q.push_file(p.file, 0, p.length);
        break;
      case Piece::Spill:
        q.push_file_span(p.file, p.offset, p.length);
        break;
      case Piece::Heap:
        memory_held -= p.bytes.size();
        q.push(std::move(p.bytes));
        break;
    }
  }
  pieces_.clear();
}

void HeldOutput::clear() {
  if (any_) held_writer::wait_idle();
  any_ = false;
  for (Piece& p : pieces_) {
    if (p.kind == Piece::Memory) {
      memory_held -= p.length;
      --files_open;
      close(p.file);
    } else if (p.kind == Piece::Heap) {
      memory_held -= p.bytes.size();
    }
  }
  pieces_.clear();
}

}  // namespace zul::launcher
