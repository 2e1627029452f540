// Process-wide settings the agent needs before it opens any socket.
#pragma once

namespace platform {

// POSIX: every TCP connection costs a descriptor, so the limit is raised to
// the most the system allows; a closed pipe on a standard stream must not
// kill the agent (SIGPIPE ignored). Windows: nothing to do.
void prepareProcess();

}  // namespace platform
