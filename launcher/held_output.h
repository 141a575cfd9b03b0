// One task's ordered output while it waits for its turn. A job's whole output may wait until
// its end, so it is kept in a memory file rather than in the heap: the kernel fills the file's
// pages as it copies the bytes in, where fresh heap memory is cleared page by page first,
// and the bytes go out from the file with sendfile. The copying in is done by a thread of its
// own; move_to and clear wait for it. Where no memory file can be had (or it
// takes no more), the bytes wait in memory instead; nothing is lost either way.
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
  // The writer thread's part of add.
  void write_now(std::string_view bytes);
  // Queues everything held, in the order it came, and starts afresh.
  void move_to(link::WriteQueue& q);
  // Drops everything held.
  void clear();

 private:
  bool any_ = false;  // something was added since the last move_to or clear
  int file_ = -1;
  uint64_t file_size_ = 0;
  bool file_failed_ = false;         // from now until the next move_to, memory only
  std::vector<std::string> memory_;  // after the file's bytes
};

}  // namespace zul::launcher
