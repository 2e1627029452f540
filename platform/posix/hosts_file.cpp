/*
 * Gives a fixed absolute path, whatever the environment or working directory.
 */
#include "platform/hosts_file.hpp"

namespace platform {

FilePath hostsFilePath() { return "/etc/hosts"; }

}  // namespace platform
