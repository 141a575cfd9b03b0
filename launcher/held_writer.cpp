#include "held_writer.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "held_output.h"

namespace zul::launcher::held_writer {
namespace {

// While this much waits for the thread, zul stops reading the links.
constexpr size_t kBehind = 32u << 20;

struct Writer {
  std::mutex lock;
  std::condition_variable work, idle;
  struct Run {
    HeldOutput* held;  // null: close `file`
    std::string bytes;
    int file;
  };
  std::deque<Run> runs;
  size_t waiting_bytes = 0;
  bool busy = false;

  void run() {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      work.wait(l, [&] { return !runs.empty(); });
      Run r = std::move(runs.front());
      runs.pop_front();
      busy = true;
      l.unlock();
      if (r.held != nullptr) r.held->write_now(r.bytes);
      else close(r.file);
      l.lock();
      busy = false;
      waiting_bytes -= r.bytes.size();
      if (runs.empty()) idle.notify_all();
    }
  }
};

// Made at the first held output and never taken down: it waits for work until zul ends. Only
// the event loop's thread makes it and asks after it.
Writer* made = nullptr;

Writer& writer() {
  if (made == nullptr) {
    made = new Writer;
    std::thread([w = made] { w->run(); }).detach();
  }
  return *made;
}

}  // namespace

void submit(HeldOutput& h, std::string&& bytes) {
  Writer& w = writer();
  std::lock_guard<std::mutex> l(w.lock);
  w.waiting_bytes += bytes.size();
  w.runs.push_back({&h, std::move(bytes), -1});
  w.work.notify_one();
}

void close_later(int fd) {
  Writer& w = writer();
  std::lock_guard<std::mutex> l(w.lock);
  w.runs.push_back({nullptr, {}, fd});
  w.work.notify_one();
}

void wait_idle() {
  if (made == nullptr) return;
  Writer& w = *made;
  std::unique_lock<std::mutex> l(w.lock);
  w.idle.wait(l, [&] { return w.runs.empty() && !w.busy; });
}

bool behind() {
  if (made == nullptr) return false;
  Writer& w = *made;
  std::lock_guard<std::mutex> l(w.lock);
  return w.waiting_bytes > kBehind;
}

}  // namespace zul::launcher::held_writer
