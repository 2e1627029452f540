#include "platform/process.hpp"

namespace platform {

// Sockets are not descriptors of the C runtime here, and a broken pipe is
// an error code, not a signal.
void prepareProcess() {}

}  // namespace platform
