// Places a zero-initialised buffer that an ordinary task life never touches (paths of a core or
// profiling directory, the buffers of a forced end or of a message move) behind every other
// variable of the library. Between them these buffers span whole pages: interleaved with the
// variables every start-up writes, they spread those over more pages, and each page a process
// touches first costs it a page fault. The link sorts the library's zero-filled sections by name,
// which puts this one after the plain ones.
#pragma once

#define ZUL_RARELY_TOUCHED __attribute__((section(".bss.zul.rarely_touched")))
