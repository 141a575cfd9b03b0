// Passing payload bytes from one descriptor to another without interpreting them.
#include <stdlib.h>

#include "channel/frame.h"
#include "common/export.h"
#include "common/rarely_touched.h"

namespace {

constexpr int kWorkingBufferSize = 8192;

// Chunk buffer of pm_SSM_move; its callers serialise it.
ZUL_RARELY_TOUCHED constinit char g_working_buffer[kWorkingBufferSize] = {};

}  // namespace

ZUL_EXPORT int move_bytes(int out, int in, int count, char* buffer) {
  if (count <= 0) return 0;
  int got = 0;
  if (const int r = pm_recvSSM_buf(in, buffer, count, &got); r != 0) return r;
  return zul::frame::write_all(out, buffer, static_cast<size_t>(count)) == 0 ? 0 : 1;
}

ZUL_EXPORT int pm_SSM_move(int out, int in, int count, int keep, char** kept) {
  int result = 0;
  if (keep != 0) {
    *kept = nullptr;
    if (count <= 0) return 0;
    // Plain malloc: without the copy the bytes still move, and the caller learns of it by 2.
    if (auto* block = static_cast<char*>(malloc(static_cast<size_t>(count)))) {
      *kept = block;
      return move_bytes(out, in, count, block);
    }
    result = zul::frame::kNoMemory;
  }
  for (int left = count; left > 0; left -= kWorkingBufferSize) {
    const int chunk = left < kWorkingBufferSize ? left : kWorkingBufferSize;
    if (const int r = move_bytes(out, in, chunk, g_working_buffer); r != 0) return r;
  }
  return result;
}
