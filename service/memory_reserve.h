// A reserve of address space that the service gives up when an allocation fails (an
// address space limit, memory pressure), so that the allocation is tried again and the call
// that needed it is answered instead of ending the service. While the reserve is given up,
// the allocation after the next failure throws std::bad_alloc, which the calls answer as
// an error. The reserve is taken again once memory allows.
#pragma once

namespace cameralogd {

// Takes the reserve and installs the new-handler. Called once at start.
void installMemoryReserve();
// Takes the reserve again if it was given up and memory allows; cheap otherwise.
void restoreMemoryReserve();

}  // namespace cameralogd
