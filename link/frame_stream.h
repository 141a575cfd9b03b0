// Frames on non-blocking descriptors: a reader that collects bytes until whole frames are in,
// and a write queue that takes frames and raw bytes at once and hands them to the descriptor
// with writev whenever it can take more, so a slow reader never blocks the event loop.
// Headers are made and read by the control channel's own header routines.
//
// A stream is plain (a task's control pipe: every frame whole, as the library reads them) or
// pieced (the link: a frame longer than kPieceBytes goes as kPiece frames that the reader joins
// again, so a frame may be longer than kMaxLinkFrame, up to kMaxWholeFrame; see
// link_protocol.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::link {

enum class Framing { Plain, Pieced };

struct Frame {
  int type = 0;
  int subtype = 0;
  int third = 0;
  std::string payload;
};

// How much one fill reads at most: a link carries a job's output, a task's control pipe only
// the task's requests (a pipe holds 64 KiB; larger frames take several fills).
inline constexpr size_t kLinkReadChunk = 256 * 1024;
inline constexpr size_t kPipeReadChunk = 64 * 1024;

class FrameReader {
 public:
  explicit FrameReader(size_t read_chunk = kLinkReadChunk, Framing framing = Framing::Plain)
      : chunk_(read_chunk), framing_(framing) {}
  enum class Fill { Some, Nothing, Eof, Error };
  // One read of what fd has now. Eof at end of file; Error keeps errno.
  Fill fill(int fd);
  // Takes the next whole frame out. Partial: not all of it is in yet. Bad: the length field
  // is below 12 or above max_frame; the stream cannot be trusted from here on. On a pieced
  // stream each piece is at most max_frame long, the frame they make at most kMaxWholeFrame,
  // and a piece that does not continue the frame begun (or a frame between its pieces) is Bad.
  enum class Next { Got, Partial, Bad };
  Next next(Frame& out, uint32_t max_frame);
  bool has_bytes() const { return end_ > start_; }
  // The stream begins behind kStreamStart (stream_start.h): until those bytes are in, next()
  // takes no frame and keeps what came before them, at most kMaxBeforeStart bytes; more than
  // that is Bad (with awaiting_start() still true).
  void await_start() { awaiting_start_ = true; }
  bool awaiting_start() const { return awaiting_start_; }
  // What came before the start, from the last call on; bytes after the bound are not kept.
  std::string take_before_start() { return std::exchange(before_start_, std::string()); }
  // After Bad: the length the refused frame said it had, when its header was sound and only
  // its length too great; else 0.
  uint64_t refused_length() const { return refused_length_; }

 private:
  // Adds a piece's bytes to the frame being joined; Bad when they do not fit it.
  Next take_piece(std::string_view piece, Frame& out);
  // Moves past the start once it is in; false while it is not (too_much_ when it never can be).
  bool find_start();
  size_t chunk_;
  Framing framing_;
  bool joining_ = false;  // pieces of whole_ have come, not all of them yet
  size_t whole_left_ = 0;  // payload bytes of whole_ still to come
  Frame whole_;
  uint64_t refused_length_ = 0;
  bool awaiting_start_ = false;
  bool too_much_before_start_ = false;
  size_t skipped_before_start_ = 0;
  std::string before_start_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t start_ = 0;  // the first byte not taken yet
  size_t end_ = 0;    // one past the last byte read
};

// What one drain_frames call found on its descriptor.
enum class Drained {
  More,     // it read bytes: the stream is open and may hold more
  Idle,     // nothing to read now
  Ended,    // end of file or a read error (errno kept)
  Bad,      // a frame's length cannot be right: nothing on the stream can be trusted from it
  Stopped,  // the handler asked for no more frames; the rest stay in the reader
};

// The one loop every reader of a frame stream runs: one read of what fd has now, then every
// whole frame, in order, to on_frame (a callable taking Frame& and returning false to stop).
// Frames that came before an end of file or a malformed length are always handed on first.
template <typename OnFrame>
Drained drain_frames(FrameReader& reader, int fd, uint32_t max_frame, OnFrame&& on_frame) {
  const FrameReader::Fill fill = reader.fill(fd);
  Frame f;
  for (;;) {
    const FrameReader::Next next = reader.next(f, max_frame);
    if (next == FrameReader::Next::Bad) return Drained::Bad;
    if (next == FrameReader::Next::Partial) break;
    if (!on_frame(f)) return Drained::Stopped;
  }
  switch (fill) {
    case FrameReader::Fill::Some: return Drained::More;
    case FrameReader::Fill::Nothing: return Drained::Idle;
    case FrameReader::Fill::Eof:
    case FrameReader::Fill::Error: break;
  }
  return Drained::Ended;
}

// The frame bytes for the header values and payload, as one string.
std::string encode(int type, int subtype, int third, std::string_view payload);
// A control frame as a trace frame carries it: its payload cut so that the trace frame fits
// one link frame (kMaxLinkFrame), the header still giving the length it had.
std::string encode_traced(int type, int subtype, int third, std::string_view payload);

class WriteQueue {
 public:
  WriteQueue(Framing framing = Framing::Plain) : framing_(framing) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  WriteQueue(WriteQueue&&) = default;
  WriteQueue& operator=(WriteQueue&&) = default;
  ~WriteQueue() { clear(); }
  void push(std::string bytes);
  // Queues one frame; on a pieced queue a frame longer than kPieceBytes goes as pieces. False
  // (nothing queued) when the frame is longer than the stream carries: kMaxWholeFrame pieced,
  // what the header can say plain; a sender of frames that can grow that large checks first.
  bool push_frame(int type, int subtype, int third, std::string_view payload);
  // The same for a payload that several queues send (a PMI release to every node): the
  // queues hold it once between them, each piece a span of it, until the last has sent it.
  bool push_shared_frame(int type, int subtype, int third,
                         std::shared_ptr<const std::string> payload);
  // length bytes of the file fd from offset, copied by the kernel when their turn comes; the
  // queue owns fd from here on and closes it once they are written or dropped.
  void push_file(int fd, uint64_t offset, uint64_t length);
  // The same for a file the caller keeps: it stays open (and must, until the span is out).
  void push_file_span(int fd, uint64_t offset, uint64_t length);
  // How the queue lets go of a file once its span is out (close by default): giving back a
  // large file's pages takes a while, which whoever owns the queue may rather spend elsewhere.
  void set_file_closer(void (*closer)(int fd)) { closer_ = closer; }
  // Writes what fd takes now. False on a write error other than EAGAIN (errno kept); the
  // queue keeps what was not written.
  bool write_some(int fd);
  bool empty() const { return chunks_.empty(); }
  // Bytes ever queued and ever written: a caller that must act once a given byte is out
  // remembers queued() and waits until written() reaches it.
  uint64_t queued() const { return queued_; }
  uint64_t written() const { return written_; }
  void clear();

 private:
  // Bytes in memory (its own, or a span of a payload it shares), or (file >= 0) a span of a
  // file.
  struct Chunk {
    std::string bytes;
    int file = -1;
    bool owned = true;  // the queue closes file once its span is out
    uint64_t file_offset = 0;
    uint64_t file_length = 0;
    std::shared_ptr<const std::string> shared;
    std::string_view memory() const {
      return shared ? std::string_view(*shared).substr(static_cast<size_t>(file_offset),
                                                       static_cast<size_t>(file_length))
                    : std::string_view(bytes);
    }
    uint64_t size() const { return file >= 0 || shared ? file_length : bytes.size(); }
  };
  bool push_pieces(int type, int subtype, int third, std::string_view payload,
                   const std::shared_ptr<const std::string>& shared);
  // Writes the head chunk's file span, done once all of it is out; false as write_some.
  bool write_file_head(int fd, bool& done);
  void pop_head();
  std::deque<Chunk> chunks_;
  Framing framing_;
  void (*closer_)(int fd) = nullptr;
  uint64_t head_offset_ = 0;  // of the head chunk, already written
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
};

// NUL-ended strings one after another: the payload form of the hellos and the end reports.
std::string encode_strings(const std::vector<std::string>& items);
// Splits a payload at its NULs; a last string without NUL counts as well.
std::vector<std::string> decode_strings(std::string_view payload);

// O_NONBLOCK on; false on failure.
bool set_nonblocking(int fd);

}  // namespace zul::link
