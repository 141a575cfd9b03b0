// What zuld's loop waits for, kept in an epoll set. Each round the loop names every descriptor
// it wants and for what (as it would fill a poll array); the watcher changes the kernel's set
// only where that differs from the round before, and hands back the ready ones in the order
// they were named. A poll of every task's four descriptors each round made a job's cost grow
// with the square of its tasks: every request of every task paid for all the others.
#pragma once

#include <stdint.h>

#include <vector>

namespace zul::zuld {

class Watcher {
 public:
  struct Ready {
    int fd;
    short events;  // POLLIN, POLLOUT, POLLHUP, POLLERR as poll reports them
    int source;    // what the caller said when it named fd
    void* what;
    uint32_t order;
  };

  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void begin_round();
  // fd < 0 is ignored. A descriptor may be named twice in a round (one for reading, one for
  // writing, as poll would take two entries); each naming gets its own events back.
  void want(int fd, short events, int source, void* what);
  // Waits up to timeout_ms (-1: no limit) for what this round named; false with errno on an
  // error (EINTR included). ready holds the descriptors in the order they were named.
  bool wait(int timeout_ms, std::vector<Ready>& ready);
  // The descriptor is about to be closed: out of the set now, so nothing stale is reported for
  // it (a child between fork and exec may still hold the same open file).
  void forget(int fd);

 private:
  struct Naming {
    short events = 0;
    uint32_t order = 0;  // its place in the round
    int source = 0;
    void* what = nullptr;
  };
  struct Slot {
    short registered = 0;  // the events the kernel's set has for it, 0: not in the set
    short wanted = 0;      // this round's, of every naming
    uint32_t round = 0;    // the round it was last named in
    uint32_t pos = 0;      // its place in in_set_ while registered
    int namings = 0;
    Naming named[2];
  };
  void report(int fd, const Slot& s, short events, std::vector<Ready>& ready) const;
  Slot& slot(int fd);
  void add_to_set(int fd);
  void drop_from_set(int fd);

  int epoll_fd_ = -1;
  uint32_t round_ = 0;
  uint32_t named_ = 0;
  std::vector<Slot> slots_;      // by descriptor
  std::vector<int> in_set_;      // descriptors in the kernel's set
  std::vector<int> named_fds_;   // this round's, in order
};

// The loop's watcher, for close_fd.
Watcher& loop_watcher();

}  // namespace zul::zuld
