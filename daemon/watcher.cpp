#include "watcher.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace zul::zuld {
namespace {

uint32_t to_epoll(short events) {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  return e;
}

short to_poll(uint32_t e) {
  short events = 0;
  if (e & EPOLLIN) events |= POLLIN;
  if (e & EPOLLOUT) events |= POLLOUT;
  if (e & EPOLLHUP) events |= POLLHUP;
  if (e & EPOLLERR) events |= POLLERR;
  return events;
}

}  // namespace

Watcher::Watcher() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) {
    perror("zuld: epoll_create1");
    _exit(1);
  }
}

Watcher::~Watcher() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

Watcher::Slot& Watcher::slot(int fd) {
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 64);
  return slots_[static_cast<size_t>(fd)];
}

void Watcher::add_to_set(int fd) {
  slots_[static_cast<size_t>(fd)].pos = static_cast<uint32_t>(in_set_.size());
  in_set_.push_back(fd);
}

void Watcher::drop_from_set(int fd) {
  Slot& s = slots_[static_cast<size_t>(fd)];
  const int last = in_set_.back();
  in_set_[s.pos] = last;
  slots_[static_cast<size_t>(last)].pos = s.pos;
  in_set_.pop_back();
  s.registered = 0;
}

void Watcher::begin_round() {
  ++round_;
  named_ = 0;
  named_fds_.clear();
}

void Watcher::want(int fd, short events, int source, void* what) {
  if (fd < 0) return;
  Slot& s = slot(fd);
  if (s.round != round_) {
    s.round = round_;
    s.namings = 0;
    s.wanted = 0;
    named_fds_.push_back(fd);
  }
  if (s.namings == 2) return;
  s.named[s.namings++] = {events, named_++, source, what};
  s.wanted = static_cast<short>(s.wanted | events);
}

// Each naming of fd gets what it asked for of what the kernel said, and the hang-up or error
// that poll reports to every entry.
void Watcher::report(int fd, const Slot& s, short events, std::vector<Ready>& ready) const {
  for (int i = 0; i < s.namings; ++i) {
    const Naming& n = s.named[i];
    const short mine = static_cast<short>(events & (n.events | POLLHUP | POLLERR));
    if (mine != 0) ready.push_back({fd, mine, n.source, n.what, n.order});
  }
}

void Watcher::forget(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= slots_.size()) return;
  Slot& s = slots_[static_cast<size_t>(fd)];
  if (s.registered != 0) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    drop_from_set(fd);
  }
  s.round = 0;
}

bool Watcher::wait(int timeout_ms, std::vector<Ready>& ready) {
  ready.clear();
  // Out of the set: what was in it and is not wanted this round.
  for (size_t i = 0; i < in_set_.size();) {
    const int fd = in_set_[i];
    Slot& s = slots_[static_cast<size_t>(fd)];
    if (s.round == round_ && s.wanted != 0) {
      ++i;
      continue;
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    drop_from_set(fd);
  }
  // Into the set, or changed: what this round wants otherwise.
  for (const int fd : named_fds_) {
    Slot& s = slots_[static_cast<size_t>(fd)];
    if (s.wanted == s.registered) continue;
    epoll_event ev{};
    ev.events = to_epoll(s.wanted);
    ev.data.fd = fd;
    if (s.registered != 0) {
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) {
        s.registered = s.wanted;
        continue;
      }
      // Closed behind the watcher's back and opened again: the kernel dropped it.
      drop_from_set(fd);
    }
    if (s.wanted == 0) continue;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (errno != EEXIST || epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        // Not a descriptor epoll can watch (a regular file): poll would call it ready.
        report(fd, s, static_cast<short>(s.wanted & (POLLIN | POLLOUT)), ready);
        continue;
      }
    }
    s.registered = s.wanted;
    add_to_set(fd);
  }
  if (!ready.empty()) timeout_ms = 0;
  epoll_event events[256];
  const int n = epoll_wait(epoll_fd_, events, 256, timeout_ms);
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (static_cast<size_t>(fd) >= slots_.size()) continue;
    const Slot& s = slots_[static_cast<size_t>(fd)];
    // Reported for a descriptor this round did not name (gone since): nothing to do.
    if (s.round != round_ || s.registered == 0) continue;
    report(fd, s, to_poll(events[i].events), ready);
  }
  std::sort(ready.begin(), ready.end(), [](const Ready& a, const Ready& b) { return a.order < b.order; });
  return true;
}

Watcher& loop_watcher() {
  static Watcher w;
  return w;
}

}  // namespace zul::zuld
