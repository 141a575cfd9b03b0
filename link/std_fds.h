// The three standard descriptors, held open.
#pragma once

namespace zul::link {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no pipe or socket
// made later takes a standard number and receives what was meant for a standard stream.
void hold_standard_descriptors();

}  // namespace zul::link
