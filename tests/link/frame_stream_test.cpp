// Frames on a pieced stream (the link) go out in pieces no longer than one piece and come back
// whole and in order, whatever the descriptor takes at a time; a plain stream (a task's
// control pipe) never splits or joins; a reader takes a piece that cannot be right for a
// broken peer, after handing on every frame before it; a daemon's stream is taken from behind
// its start marker.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/frame.h"
#include "frame_stream.h"
#include "link_protocol.h"
#include "stream_start.h"

namespace zul::link {
namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

struct Pumped {
  std::vector<Frame> frames;
  Drained last = Drained::Idle;
};

// Writes q through a non-blocking pipe into reader, a frame stream read as zul and zuld read
// theirs, until q is empty and the pipe is read to its end (bounded).
Pumped pump(WriteQueue& q, FrameReader& reader) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  Pumped out;
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    if (!q.empty()) {
      EXPECT_TRUE(q.write_some(p[1]));
    }
    if (q.empty() && p[1] >= 0) {
      close(p[1]);
      p[1] = -1;
    }
    out.last = drain_frames(reader, p[0], kMaxLinkFrame, [&](Frame& f) {
      out.frames.push_back(std::move(f));
      return true;
    });
    if (out.last == Drained::Ended || out.last == Drained::Bad) break;
  }
  if (p[1] >= 0) close(p[1]);
  close(p[0]);
  return out;
}

std::string header(uint32_t payload_length, int type, int subtype = 0, int third = 0) {
  unsigned char h[frame::kHeaderSize];
  frame::encode_header(h, payload_length, type, subtype, third);
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

TEST(Pieces, FramesOfEverySizeComeBackWholeAndInOrder) {
  // Around the piece size, several pieces, and past what one frame on the link may be.
  const std::vector<size_t> sizes = {0, 100, kPieceBytes - 12, kPieceBytes - 11, kPieceBytes,
                                     3 * kPieceBytes + 5, kMaxLinkFrame + 1};
  WriteQueue q(Framing::Pieced);
  for (size_t k = 0; k < sizes.size(); ++k)
    ASSERT_TRUE(q.push_frame(kPmiRelease + static_cast<int>(k), static_cast<int>(k), -1,
                             pattern(sizes[k], static_cast<unsigned>(k))));
  FrameReader reader(kLinkReadChunk, Framing::Pieced);
  const Pumped got = pump(q, reader);
  EXPECT_EQ(got.last, Drained::Ended);
  ASSERT_EQ(got.frames.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    EXPECT_EQ(got.frames[k].type, kPmiRelease + static_cast<int>(k));
    EXPECT_EQ(got.frames[k].subtype, static_cast<int>(k));
    EXPECT_EQ(got.frames[k].third, -1);
    EXPECT_TRUE(got.frames[k].payload == pattern(sizes[k], static_cast<unsigned>(k)));
  }
}

TEST(Pieces, OnTheWireEveryPieceFitsAndTheyJoinToTheWholeFrame) {
  const std::string payload = pattern(2 * kPieceBytes + 7, 3);
  WriteQueue q(Framing::Pieced);
  ASSERT_TRUE(q.push_frame(kDeliver, 4, 98, payload));
  FrameReader plain;  // sees the pieces themselves
  const Pumped got = pump(q, plain);
  ASSERT_EQ(got.frames.size(), 3u);
  std::string joined;
  for (const Frame& f : got.frames) {
    EXPECT_EQ(f.type, kPiece);
    EXPECT_LE(f.payload.size(), kPieceBytes);
    joined += f.payload;
  }
  EXPECT_TRUE(joined == encode(kDeliver, 4, 98, payload));
}

TEST(Pieces, QueuesThatShareAPayloadEachSendItWholeAndLetItGo) {
  // A release to every node: tiny, whole (the largest frame that goes unpieced among them) and
  // pieced, between frames of the queue's own.
  for (size_t n : {size_t{50}, size_t{64} * 1024, size_t{kPieceBytes} - 12, size_t{3} * kPieceBytes + 5}) {
    SCOPED_TRACE(n);
    const auto payload = std::make_shared<const std::string>(pattern(n, 9));
    WriteQueue a(Framing::Pieced), b(Framing::Pieced);
    for (WriteQueue* q : {&a, &b}) {
      ASSERT_TRUE(q->push_frame(kSignal, 15, 0, {}));
      ASSERT_TRUE(q->push_shared_frame(kPmiRelease, 0, 0, payload));
      ASSERT_TRUE(q->push_frame(kSignal, 9, 0, {}));
    }
    // Whole frames and pieces are spans of the one payload, not copies of it: a thousand
    // queues hold it once.
    if (n > 4096) {
      EXPECT_GT(payload.use_count(), 1);
    }
    for (WriteQueue* q : {&a, &b}) {
      FrameReader reader(kLinkReadChunk, Framing::Pieced);
      const Pumped got = pump(*q, reader);
      ASSERT_EQ(got.frames.size(), 3u);
      EXPECT_EQ(got.frames[0].subtype, 15);
      EXPECT_EQ(got.frames[1].type, kPmiRelease);
      EXPECT_TRUE(got.frames[1].payload == *payload);
      EXPECT_EQ(got.frames[2].subtype, 9);
    }
    EXPECT_EQ(payload.use_count(), 1);
  }
}

TEST(Pieces, APlainStreamNeitherSplitsNorJoins) {
  // A task's control pipe: the library reads every frame whole, and a frame of the piece
  // type from a task is only a frame of an unknown type.
  const std::string payload = pattern(2 * kPieceBytes, 1);
  WriteQueue q;
  ASSERT_TRUE(q.push_frame(98, 0, -1, payload));
  q.push(header(20, kPiece) + header(8, 5) + "12345678");
  FrameReader reader(kPipeReadChunk);
  const Pumped got = pump(q, reader);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[0].type, 98);
  EXPECT_TRUE(got.frames[0].payload == payload);
  EXPECT_EQ(got.frames[1].type, kPiece);
  EXPECT_EQ(got.frames[1].payload.size(), 20u);
}

TEST(Pieces, PiecesThatCannotBeRightAreABrokenPeer) {
  const std::string good = encode(kOutput, 1, kStdout, "before\n");
  const std::string start = header(12 + 10, kPiece) + header(100, kPmiEntry) + "0123456789";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a first piece shorter than a header", header(5, kPiece) + "12345"},
      {"a frame between the pieces of another", start + good},
      {"a piece past the end of its frame", start + header(91, kPiece) + std::string(91, 'x')},
      {"pieces of pieces", header(12 + 4, kPiece) + header(40, kPiece) + "abcd"},
      {"a whole frame past the bound",
       header(12, kPiece) + header(kMaxWholeFrame - 11, kPmiRelease)},
      {"a piece longer than a link frame", header(kMaxLinkFrame - 11, kPiece)},
      {"a malformed header inside", header(12, kPiece) + std::string("\x05\0\0\0", 4) + std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteQueue q;
    q.push(good + c.bytes);
    FrameReader reader(kLinkReadChunk, Framing::Pieced);
    const Pumped got = pump(q, reader);
    EXPECT_EQ(got.last, Drained::Bad);
    ASSERT_GE(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].payload, "before\n");
  }
}

TEST(Pieces, AFrameCutShortAmongItsPiecesIsNotHandedOn) {
  // The stream ends after one of three pieces: the reader holds what came and gives nothing.
  const std::string payload = pattern(2 * kPieceBytes + 7, 3);
  WriteQueue whole(Framing::Pieced);
  ASSERT_TRUE(whole.push_frame(kDeliver, 4, 98, payload));
  FrameReader plain;
  std::vector<Frame> pieces = pump(whole, plain).frames;
  ASSERT_EQ(pieces.size(), 3u);
  WriteQueue q;
  q.push(encode(kPiece, 0, 0, pieces[0].payload));
  FrameReader reader(kLinkReadChunk, Framing::Pieced);
  const Pumped got = pump(q, reader);
  EXPECT_EQ(got.last, Drained::Ended);
  EXPECT_TRUE(got.frames.empty());
}

TEST(Pieces, AFrameLongerThanTheLinkCarriesIsRefusedAndNothingQueued) {
  // Only the length is looked at: the bytes are an unbacked mapping.
  const size_t n = kMaxWholeFrame - 11;
  void* big = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  WriteQueue q(Framing::Pieced);
  EXPECT_FALSE(q.push_frame(kPmiRelease, 0, 0, {static_cast<const char*>(big), n}));
  EXPECT_TRUE(q.push_frame(kPmiRelease, 0, 0, {static_cast<const char*>(big), n - 1}));
  EXPECT_EQ(q.queued(), n - 1 + 12 + 12 * ((n - 1 + 12 + kPieceBytes - 1) / kPieceBytes));
  q.clear();
  munmap(big, n);
}

TEST(Trace, AControlFrameTooLongForOneLinkFrameIsCutAndKeepsItsLength) {
  const size_t room = kMaxLinkFrame - 24;
  const std::string fits = pattern(room, 1);
  EXPECT_TRUE(encode_traced(98, 3, -1, fits) == encode(98, 3, -1, fits));
  const std::string longest = pattern(kMaxLinkFrame - 12, 2);
  const std::string cut = encode_traced(98, 3, -1, longest);
  ASSERT_EQ(cut.size(), kMaxLinkFrame - 12);
  EXPECT_EQ(cut.substr(0, 12), header(static_cast<uint32_t>(longest.size()), 98, 3, -1));
  EXPECT_TRUE(std::string_view(cut).substr(12) == std::string_view(longest).substr(0, room));
}

}  // namespace
}  // namespace zul::link

namespace zul::link {
namespace {

// A stream that begins behind its start marker: whatever came first, the marker's own first
// bytes and a look-alike included, is set aside exactly, read a byte at a time or all at
// once; more than kMaxBeforeStart in front of it is a broken peer.
TEST(StreamStart, FramesAreTakenFromBehindTheMarker) {
  const std::string marker(kStreamStart);
  const std::string look_alike = marker.substr(0, marker.size() - 1) + "x";
  const std::vector<std::string> befores = {
      "", "Welcome\n", "\n", marker.substr(0, 5), look_alike, std::string(kMaxBeforeStart, 'y'),
  };
  for (const std::string& before : befores) {
    for (size_t chunk : {size_t{1}, kLinkReadChunk}) {
      SCOPED_TRACE(std::to_string(before.size()) + " bytes before, read " + std::to_string(chunk) + " at a time");
      WriteQueue q(Framing::Pieced);
      q.push(before + marker);
      q.push_frame(kHelloBack, 0, 0, "hello");
      q.push_frame(kEnded, 3, 0, "");
      FrameReader reader(chunk, Framing::Pieced);
      reader.await_start();
      const Pumped got = pump(q, reader);
      ASSERT_EQ(got.frames.size(), 2u);
      EXPECT_EQ(got.frames[0].payload, "hello");
      EXPECT_EQ(got.frames[1].subtype, 3);
      EXPECT_FALSE(reader.awaiting_start());
      EXPECT_EQ(reader.take_before_start(), before);
    }
  }
  WriteQueue q(Framing::Pieced);
  q.push(std::string(kMaxBeforeStart + 1, 'y') + marker);
  q.push_frame(kHelloBack, 0, 0, "hello");
  FrameReader reader(kLinkReadChunk, Framing::Pieced);
  reader.await_start();
  const Pumped got = pump(q, reader);
  EXPECT_EQ(got.last, Drained::Bad);
  EXPECT_TRUE(got.frames.empty());
  EXPECT_TRUE(reader.awaiting_start());
  EXPECT_EQ(reader.take_before_start().size(), kMaxBeforeStart);
}

}  // namespace
}  // namespace zul::link
