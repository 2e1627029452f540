// A command-line parser of string options: "-name value", "-name=value",
// "--name ...", "--" ends the options; the last occurrence wins. Writes
// nothing itself: the caller prints the messages and picks the exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Option {
  std::string name;
  std::string usage;
  std::string defaultValue;
};

enum class Outcome { ok, help, error };

// Where a value was read from: args[word] from byte `offset` on (past
// "-name=" for an attached value, 0 for a value in the word after the name).
struct ValueSource {
  std::size_t option;  // index in definition order
  std::size_t word;
  std::size_t offset;
  bool operator==(const ValueSource&) const = default;
};

// values and rest are filled only when outcome == ok.
struct Parsed {
  Outcome outcome = Outcome::ok;
  std::string message;              // the parser's message when outcome == error, no line feed
  std::vector<std::string> values;  // one per option, in definition order
  std::vector<std::string> rest;    // the words after the options
  std::vector<ValueSource> sources; // every value read, in command-line order
};

class FlagSet {
 public:
  // Names must be distinct; a name "help" or "h" defined here is an
  // ordinary option and no longer a help request.
  void define(std::string name, std::string defaultValue, std::string usage);
  Parsed parse(std::span<const std::string_view> args) const;  // args exclude the program name

  // The option listing: options in byte order of their names, two lines each
  // ("  -name string" / "    \t<usage> (default \"x\")"), one entry per element
  // so that each can be written in one write.
  std::vector<std::string> listing() const;

 private:
  std::vector<Option> options_;
};

}  // namespace cli
