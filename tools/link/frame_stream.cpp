// Frame reader and write queue (see frame_stream.h).
#include "frame_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "channel/frame.h"

namespace zul::link {
namespace {

// The most one read takes, and the free room that fill() makes sure of before it.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxIov = 64;

}  // namespace

// Does one read per call. Some means only that bytes came in: they may hold part of a frame or
// several, so next() has to be asked until it says Partial.
FrameReader::Fill FrameReader::fill(int fd) {
  // Drop consumed bytes before growing, so the buffer stays about one frame large.
  if (start_ > 0 && start_ >= end_ / 2) {
    // The two ranges can overlap: with start_ 50 and end_ 101, the 51 bytes kept reach one byte
    // into their old place.
    memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Room for one more chunk, grown without filling it first: the read fills it.
  if (capacity_ - end_ < kReadChunk) {
    // Doubling keeps the number of copies low while a large frame comes in. With capacity_ 65536
    // and end_ 100 the room is too small by 100 bytes, and the buffer grows to 131072.
    const size_t grown = std::max(capacity_ * 2, end_ + kReadChunk);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end_ > 0) memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  ssize_t n;
  do {
    n = read(fd, buf_.get() + end_, kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) end_ += static_cast<size_t>(n);
  if (n > 0) return Fill::Some;
  if (n == 0) return Fill::Eof;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Nothing;
  return Fill::Error;
}

FrameReader::Next FrameReader::next(Frame& out, uint32_t max_frame) {
  const size_t have = end_ - start_;
  if (have < frame::kHeaderSize) return Next::Partial;
  unsigned char header[frame::kHeaderSize];
  memcpy(header, buf_.get() + start_, frame::kHeaderSize);
  const frame::Decoded d = frame::decode_header(header);
  // max_frame counts header and payload together, and the sum is made in 64 bits so that it cannot
  // wrap. Testing it before the payload is waited for refuses an oversized frame on its header
  // alone. Nothing is consumed, so asking again gives Bad again.
  if (!d.valid || static_cast<uint64_t>(d.payload_length) + frame::kHeaderSize > max_frame)
    return Next::Bad;
  const size_t total = frame::kHeaderSize + static_cast<size_t>(d.payload_length);
  if (have < total) return Next::Partial;
  out.type = d.type;
  out.subtype = d.subtype;
  out.third = d.third;
  out.payload.assign(buf_.get() + start_ + frame::kHeaderSize,
                     static_cast<size_t>(d.payload_length));
  start_ += total;
  if (start_ == end_) start_ = end_ = 0;
  return Next::Got;
}

std::string encode(int type, int subtype, int third, std::string_view payload) {
  unsigned char header[frame::kHeaderSize];
  frame::encode_header(header, payload.size(), type, subtype, third);
  std::string out;
  out.reserve(frame::kHeaderSize + payload.size());
  out.append(reinterpret_cast<const char*>(header), frame::kHeaderSize);
  out.append(payload);
  return out;
}

void WriteQueue::push(std::string bytes) {
  // An empty chunk alone in the queue would make writev return 0, and write_some() would loop
  // without ever removing it.
  if (bytes.empty()) return;
  queued_ += bytes.size();
  chunks_.push_back(std::move(bytes));
}

void WriteQueue::push_frame(int type, int subtype, int third, std::string_view payload) {
  push(encode(type, subtype, third, payload));
}

// True means that the queue is empty or the descriptor takes no more for now; false is a real
// write error. What was not written stays queued.
bool WriteQueue::write_some(int fd) {
  while (!chunks_.empty()) {
    iovec iov[kMaxIov];
    int n = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && n < kMaxIov; ++it, ++n) {
      const size_t skip = n == 0 ? head_offset_ : 0;
      iov[n].iov_base = it->data() + skip;
      iov[n].iov_len = it->size() - skip;
    }
    const ssize_t w = writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    written_ += static_cast<uint64_t>(w);
    size_t left = static_cast<size_t>(w);
    while (left > 0) {
      // A write may end inside a chunk. With chunks of 10 and 20 bytes, head_offset_ 4 and 12
      // bytes written, the first 6 finish the head and the other 6 become the new head_offset_.
      const size_t in_head = chunks_.front().size() - head_offset_;
      if (left < in_head) {
        head_offset_ += left;
        left = 0;
      } else {
        left -= in_head;
        chunks_.pop_front();
        head_offset_ = 0;
      }
    }
  }
  return true;
}

void WriteQueue::clear() {
  chunks_.clear();
  head_offset_ = 0;
  // Dropped bytes count as written, so queued_ minus written_ is again 0.
  written_ = queued_;
}

std::string encode_strings(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    out += s;
    out += '\0';
  }
  return out;
}

// Empty strings are kept and a last one without its NUL is taken too: "a", NUL, NUL, "b" gives
// "a", "" and "b".
std::vector<std::string> decode_strings(std::string_view payload) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < payload.size()) {
    size_t end = payload.find('\0', at);
    if (end == std::string_view::npos) end = payload.size();
    out.emplace_back(payload.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace zul::link
