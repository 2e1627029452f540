#include "platform/command_line.hpp"

#include <cstring>

namespace platform {

std::vector<std::string> commandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

// The kernel shows the bytes between the start and the end of the argument
// area as they stand in memory; the terminating NULs stay, so the words
// keep their number and length.
void hideArgument(int argc, char** argv, std::size_t index, std::size_t from) {
  if (argc < 0 || index >= static_cast<std::size_t>(argc) || argv[index] == nullptr) return;
  char* word = argv[index];
  const std::size_t len = std::strlen(word);
  if (from < len) std::memset(word + from, '*', len - from);
}

}  // namespace platform
