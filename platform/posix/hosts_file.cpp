#include "platform/hosts_file.hpp"

namespace platform {

std::filesystem::path hostsFilePath() { return "/etc/hosts"; }

}  // namespace platform
