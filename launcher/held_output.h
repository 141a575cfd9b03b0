// One task's ordered output while it waits for its turn. A job's whole output may wait until
// its end. While what the job holds stays within a memory bound it is kept in memory files
// rather than in the heap: the kernel fills the file's pages as it copies the bytes in, where
// fresh heap memory is cleared page by page first, and the bytes go out from the file with
// sendfile. Past the bound, held output goes to one file of the job's on disk (in TMPDIR,
// without a name, so nothing is left behind however zul ends), so a job's output costs zul
// neither heap nor memory-file pages without limit. The copying in is done by a thread of
// its own; move_to and clear wait for it. Where no file can be had, the bytes wait in memory
// and the trouble is said once (held_output_trouble); nothing is lost.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "frame_stream.h"

namespace zul::launcher {

class HeldOutput {
 public:
  HeldOutput() = default;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  HeldOutput(HeldOutput&& o) noexcept;
  HeldOutput& operator=(HeldOutput&&) = delete;
  ~HeldOutput();

  bool empty() const { return !any_; }
  // Handed to the writer thread (held_writer.h), which puts it in place.
  void add(std::string&& bytes);
  // The writer thread's part of add. Bytes no file takes are kept as they are, so that
  // holding them needs no more heap than the run itself: false when even that failed.
  bool write_now(std::string&& bytes);
  // Queues everything held, in the order it came, and starts afresh.
  void move_to(link::WriteQueue& q);
  // Drops everything held.
  void clear();

 private:
  // A run of held bytes: in a memory file of this task's own, in the job's spill file, or in
  // the heap.
  struct Piece {
    enum Kind { Memory, Spill, Heap } kind;
    int file = -1;  // Memory: owned; Spill: the shared file
    uint64_t offset = 0, length = 0;
    std::string bytes;  // Heap
    // A constructor of its own, so that emplace_back makes a piece in place with every
    // compiler (clang 14 has no parenthesised aggregate initialisation).
    Piece(Kind k, int f, uint64_t at, uint64_t n, std::string b)
        : kind(k), file(f), offset(at), length(n), bytes(std::move(b)) {}
  };
  bool append_memory_file(std::string_view& bytes);
  bool append_spill(std::string_view& bytes);
  bool any_ = false;  // something was added since the last move_to or clear
  std::vector<Piece> pieces_;
};

// How much held output may stay in memory (memory files and heap) over the whole job before
// the rest goes to disk: ZUL_HELD_MEMORY MiB (default 64), or this many bytes once set.
void set_held_memory_bound(uint64_t bytes);
// Once, when held output could not be written to disk and waits in memory instead: a line for
// the user (empty otherwise). Called from the event loop.
std::string held_output_trouble();

}  // namespace zul::launcher
