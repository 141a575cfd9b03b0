#include "held_writer.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "held_output.h"

namespace zul::launcher::held_writer {
namespace {

// While this much waits for the thread, zul stops reading the links.
constexpr size_t kBehind = 32u << 20;
constexpr int kRetries = 500;
constexpr useconds_t kRetryMicros = 10000;

struct Writer {
  std::mutex lock;
  std::condition_variable work, idle;
  struct Run {
    HeldOutput* held;  // null: close `file`
    std::string bytes;
    int file;
    // For emplace_back with every compiler (clang 14 has no parenthesised aggregate
    // initialisation); the bytes move only once the queue has room for the run.
    Run(HeldOutput* h, std::string b, int f) : held(h), bytes(std::move(b)), file(f) {}
  };
  std::deque<Run> runs;
  size_t waiting_bytes = 0;
  bool busy = false;
  std::atomic<bool> failed{false};

  // A run the heap cannot take yet is tried again while the event loop, told of it, ends the
  // job and gives back the room it set aside; past kRetries the run's bytes are lost.
  void hold(Run& r) {
    for (int tries = 0; !r.held->write_now(std::move(r.bytes)); ++tries) {
      failed.store(true, std::memory_order_release);
      if (tries == kRetries) return;
      usleep(kRetryMicros);
    }
  }

  void run() {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      work.wait(l, [&] { return !runs.empty(); });
      Run r = std::move(runs.front());
      runs.pop_front();
      busy = true;
      l.unlock();
      const size_t size = r.bytes.size();
      if (r.held != nullptr) {
        hold(r);
      } else {
        close(r.file);
      }
      l.lock();
      busy = false;
      waiting_bytes -= size;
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
  const size_t size = bytes.size();
  {
    std::lock_guard<std::mutex> l(w.lock);
    try {
      // Made in place: where the queue cannot grow, the bytes are still the caller's.
      w.runs.emplace_back(&h, std::move(bytes), -1);
      w.waiting_bytes += size;
      w.work.notify_one();
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  // Held here, after what is queued for h, without the queue; or the failure goes on up.
  wait_idle();
  if (!h.write_now(std::move(bytes))) throw std::bad_alloc();
}

bool out_of_memory() { return made != nullptr && made->failed.exchange(false, std::memory_order_acq_rel); }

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
