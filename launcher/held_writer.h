// The thread that copies ordered output into its memory files. Holding a job's output costs
// about as much again as reading it from the links; done here, beside the event loop, the
// links are read on meanwhile. Everything given to it is in its file once wait_idle returns.
#pragma once

#include <stddef.h>

#include <string>

namespace zul::launcher {

class HeldOutput;

namespace held_writer {

// Queues bytes for h; h must stay where it is until wait_idle has returned.
void submit(HeldOutput& h, std::string&& bytes);
// Returns once every run submitted so far is where it belongs.
void wait_idle();
// Whether so much waits that the links should not be read for now.
bool behind();
// Whether the thread could not hold a run for want of memory since the last call (the bytes
// of that run are lost): the event loop then ends the job as for its own allocation failure.
bool out_of_memory();
// Closes fd on the thread, after what is queued: a file of held output gives its pages back
// there, not in the event loop.
void close_later(int fd);

}  // namespace held_writer
}  // namespace zul::launcher
