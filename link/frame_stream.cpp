// Frame reader and write queue (see frame_stream.h).
#include "frame_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "channel/frame.h"
#include "link_protocol.h"
#include "stream_start.h"

namespace zul::link {
namespace {

constexpr int kMaxIov = 64;
// Bytes shorter than this cost more as a chunk of their own than they hold: they are appended
// to the last chunk of bytes when it has room for them, or is small enough to grow.
constexpr size_t kJoinedBelow = 256;
constexpr size_t kGrownBelow = 4096;

}  // namespace

FrameReader::Fill FrameReader::fill(int fd) {
  // Drop consumed bytes before growing, so the buffer stays about one frame large.
  if (start_ > 0 && start_ >= end_ / 2) {
    memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Room for one more chunk, grown without filling it first: the read fills it.
  if (capacity_ - end_ < chunk_) {
    const size_t grown = std::max(capacity_ * 2, end_ + chunk_);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end_ > 0) memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  ssize_t n;
  do {
    n = read(fd, buf_.get() + end_, chunk_);
  } while (n < 0 && errno == EINTR);
  if (n > 0) end_ += static_cast<size_t>(n);
  if (n > 0) return Fill::Some;
  if (n == 0) return Fill::Eof;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Nothing;
  return Fill::Error;
}

bool FrameReader::find_start() {
  if (too_much_before_start_) return false;
  const char* from = buf_.get() + start_;
  const size_t have = end_ - start_;
  const void* at = have == 0 ? nullptr : memmem(from, have, kStreamStart.data(), kStreamStart.size());
  // Without the start, all but its length less one byte can be set aside: those may be the
  // beginning of it.
  const size_t before = at != nullptr ? static_cast<size_t>(static_cast<const char*>(at) - from)
                        : have >= kStreamStart.size() ? have - (kStreamStart.size() - 1)
                                                       : 0;
  const size_t kept = std::min(before, kMaxBeforeStart - std::min(kMaxBeforeStart, skipped_before_start_));
  before_start_.append(from, kept);
  skipped_before_start_ += before;
  start_ += before;
  too_much_before_start_ = skipped_before_start_ > kMaxBeforeStart;
  if (at == nullptr || too_much_before_start_) return false;
  start_ += kStreamStart.size();
  if (start_ == end_) start_ = end_ = 0;
  awaiting_start_ = false;
  return true;
}

FrameReader::Next FrameReader::next(Frame& out, uint32_t max_frame) {
  if (awaiting_start_ && !find_start()) return too_much_before_start_ ? Next::Bad : Next::Partial;
  for (;;) {
    const size_t have = end_ - start_;
    if (have < frame::kHeaderSize) return Next::Partial;
    unsigned char header[frame::kHeaderSize];
    memcpy(header, buf_.get() + start_, frame::kHeaderSize);
    const frame::Decoded d = frame::decode_header(header);
    if (!d.valid) return Next::Bad;
    if (static_cast<uint64_t>(d.payload_length) + frame::kHeaderSize > max_frame) {
      refused_length_ = static_cast<uint64_t>(d.payload_length) + frame::kHeaderSize;
      return Next::Bad;
    }
    const size_t total = frame::kHeaderSize + static_cast<size_t>(d.payload_length);
    if (have < total) return Next::Partial;
    const char* payload = buf_.get() + start_ + frame::kHeaderSize;
    // Taken out only once its bytes are copied: a copy that fails for want of memory leaves
    // the frame in the buffer for the next call.
    auto taken = [&] {
      start_ += total;
      if (start_ == end_) start_ = end_ = 0;
    };
    const bool piece = framing_ == Framing::Pieced && d.type == kPiece;
    if (!piece) {
      if (joining_) return Next::Bad;
      out.payload.assign(payload, static_cast<size_t>(d.payload_length));
      out.type = d.type;
      out.subtype = d.subtype;
      out.third = d.third;
      taken();
      return Next::Got;
    }
    const Next joined = take_piece({payload, static_cast<size_t>(d.payload_length)}, out);
    taken();
    if (joined != Next::Partial) return joined;
  }
}

FrameReader::Next FrameReader::take_piece(std::string_view piece, Frame& out) {
  if (!joining_) {
    if (piece.size() < frame::kHeaderSize) return Next::Bad;
    unsigned char header[frame::kHeaderSize];
    memcpy(header, piece.data(), frame::kHeaderSize);
    const frame::Decoded d = frame::decode_header(header);
    if (!d.valid || d.type == kPiece ||
        static_cast<uint64_t>(d.payload_length) + frame::kHeaderSize > kMaxWholeFrame)
      return Next::Bad;
    whole_.type = d.type;
    whole_.subtype = d.subtype;
    whole_.third = d.third;
    whole_.payload.clear();
    // The length is known, and joining into a string that doubles as it grows would hold
    // up to twice it at once.
    whole_.payload.reserve(static_cast<size_t>(d.payload_length));
    whole_left_ = static_cast<size_t>(d.payload_length);
    joining_ = true;
    piece.remove_prefix(frame::kHeaderSize);
  }
  if (piece.size() > whole_left_) return Next::Bad;
  whole_.payload.append(piece);
  whole_left_ -= piece.size();
  if (whole_left_ > 0) return Next::Partial;
  joining_ = false;
  std::swap(out, whole_);
  whole_.payload = std::string();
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

std::string encode_traced(int type, int subtype, int third, std::string_view payload) {
  constexpr size_t kRoom = kMaxLinkFrame - 2 * frame::kHeaderSize;
  if (payload.size() <= kRoom) return encode(type, subtype, third, payload);
  unsigned char header[frame::kHeaderSize];
  frame::encode_header(header, payload.size(), type, subtype, third);
  std::string out;
  out.reserve(frame::kHeaderSize + kRoom);
  out.append(reinterpret_cast<const char*>(header), frame::kHeaderSize);
  out.append(payload.substr(0, kRoom));
  return out;
}

void WriteQueue::push(std::string bytes) {
  if (bytes.empty()) return;
  queued_ += bytes.size();
  // Small frames (requests, their answers) go into the last chunk of bytes: a chunk of their
  // own would cost several times their size. A large chunk is not grown for them, which would
  // double what it holds.
  if (bytes.size() < kJoinedBelow && !chunks_.empty() && chunks_.back().file < 0 &&
      !chunks_.back().shared) {
    std::string& tail = chunks_.back().bytes;
    if (tail.size() < kGrownBelow || tail.capacity() - tail.size() >= bytes.size()) {
      tail.append(bytes);
      return;
    }
  }
  chunks_.push_back({std::move(bytes), -1, true, 0, 0, nullptr});
}

void WriteQueue::push_file(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) {
    close(fd);
    return;
  }
  queued_ += length;
  chunks_.push_back({{}, fd, true, offset, length, nullptr});
}

void WriteQueue::push_file_span(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  queued_ += length;
  chunks_.push_back({{}, fd, false, offset, length, nullptr});
}

void WriteQueue::pop_head() {
  if (chunks_.front().file >= 0 && chunks_.front().owned) {
    if (closer_ != nullptr) closer_(chunks_.front().file);
    else close(chunks_.front().file);
  }
  chunks_.pop_front();
  head_offset_ = 0;
}

bool WriteQueue::write_file_head(int fd, bool& done) {
  Chunk& c = chunks_.front();
  while (head_offset_ < c.file_length) {
    off64_t at = static_cast<off64_t>(c.file_offset + head_offset_);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(c.file_length - head_offset_, 1u << 30));
    ssize_t w = sendfile64(fd, c.file, &at, want);
    if (w < 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A descriptor the kernel cannot send a file to: through a buffer instead.
      char buf[64 * 1024];
      const ssize_t r = pread64(c.file, buf, std::min(sizeof buf, want), static_cast<off64_t>(c.file_offset + head_offset_));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r == 0) errno = EIO;  // the file is shorter than what was queued of it
        return false;
      }
      w = write(fd, buf, static_cast<size_t>(r));
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    head_offset_ += static_cast<uint64_t>(w);
    written_ += static_cast<uint64_t>(w);
  }
  pop_head();
  done = true;
  return true;
}

bool WriteQueue::push_frame(int type, int subtype, int third, std::string_view payload) {
  return push_pieces(type, subtype, third, payload, nullptr);
}

bool WriteQueue::push_shared_frame(int type, int subtype, int third,
                                   std::shared_ptr<const std::string> payload) {
  return push_pieces(type, subtype, third, *payload, payload);
}

bool WriteQueue::push_pieces(int type, int subtype, int third, std::string_view payload,
                             const std::shared_ptr<const std::string>& shared) {
  const uint64_t total = frame::kHeaderSize + static_cast<uint64_t>(payload.size());
  if (framing_ == Framing::Plain || total <= kPieceBytes) {
    if (payload.size() > frame::kMaxPayload) return false;
    if (!shared || payload.size() < kJoinedBelow) {
      push(encode(type, subtype, third, payload));
      return true;
    }
    // A frame that goes whole: its header, then a span of the shared payload. Copying it here
    // would cost each queue the whole payload (a release just below a piece's size, to 1,000
    // nodes, is most of a GiB).
    unsigned char header[frame::kHeaderSize];
    frame::encode_header(header, payload.size(), type, subtype, third);
    push(std::string(reinterpret_cast<const char*>(header), frame::kHeaderSize));
    if (!payload.empty()) {
      queued_ += payload.size();
      chunks_.push_back({{}, -1, true, 0, payload.size(), shared});
    }
    return true;
  }
  if (total > kMaxWholeFrame) return false;
  // The whole frame's bytes, header first, kPieceBytes to a piece: the payload is copied once,
  // into the pieces, or not at all where it is shared.
  unsigned char header[frame::kHeaderSize];
  frame::encode_header(header, payload.size(), type, subtype, third);
  std::string_view head(reinterpret_cast<const char*>(header), frame::kHeaderSize);
  size_t at = 0;
  while (!head.empty() || at < payload.size()) {
    const size_t body = std::min<size_t>(payload.size() - at, kPieceBytes - head.size());
    unsigned char piece_header[frame::kHeaderSize];
    frame::encode_header(piece_header, head.size() + body, kPiece, 0, 0);
    std::string piece;
    piece.reserve(frame::kHeaderSize + head.size() + (shared ? 0 : body));
    piece.append(reinterpret_cast<const char*>(piece_header), frame::kHeaderSize);
    piece.append(head);
    if (shared) {
      push(std::move(piece));
      if (body > 0) {
        queued_ += body;
        chunks_.push_back({{}, -1, true, at, body, shared});
      }
    } else {
      piece.append(payload.substr(at, body));
      push(std::move(piece));
    }
    head = {};
    at += body;
  }
  return true;
}

bool WriteQueue::write_some(int fd) {
  while (!chunks_.empty()) {
    if (chunks_.front().file >= 0) {
      bool done = false;
      if (!write_file_head(fd, done)) return false;
      if (!done) return true;  // the descriptor takes no more now
      continue;
    }
    iovec iov[kMaxIov];
    int n = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && it->file < 0 && n < kMaxIov; ++it, ++n) {
      const size_t skip = n == 0 ? static_cast<size_t>(head_offset_) : 0;
      const std::string_view m = it->memory();
      iov[n].iov_base = const_cast<char*>(m.data()) + skip;
      iov[n].iov_len = m.size() - skip;
    }
    const ssize_t w = writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    written_ += static_cast<uint64_t>(w);
    size_t left = static_cast<size_t>(w);
    while (left > 0) {
      const uint64_t in_head = chunks_.front().size() - head_offset_;
      if (left < in_head) {
        head_offset_ += left;
        left = 0;
      } else {
        left -= static_cast<size_t>(in_head);
        pop_head();
      }
    }
  }
  return true;
}

void WriteQueue::clear() {
  for (const Chunk& c : chunks_)
    if (c.file >= 0 && c.owned) close(c.file);
  chunks_.clear();
  head_offset_ = 0;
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
