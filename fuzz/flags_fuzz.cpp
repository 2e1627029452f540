// The command-line parser on arbitrary words (the input split at NUL
// bytes): it never crashes, and its outcome is consistent.
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cli::FlagSet flags = [] {
    cli::FlagSet f;
    f.define("server", "", "URL do servidor");
    f.define("token", "", "Token");
    f.define("listen", "127.0.0.1:53", "Endereço local");
    f.define("fallback", "1.1.1.1:53", "Servidor DNS de contingência");
    return f;
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      words.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  const cli::Parsed p = flags.parse(words);
  switch (p.outcome) {
    case cli::Outcome::ok: {
      fuzz::check(p.values.size() == 4, "one value per option");
      fuzz::check(p.rest.size() <= words.size(), "more words left than given");
      // The words after the options are a suffix of the input, unchanged.
      for (std::size_t i = 0; i < p.rest.size(); ++i) {
        fuzz::check(p.rest[i] == words[words.size() - p.rest.size() + i], "rest is not a suffix");
      }
      break;
    }
    case cli::Outcome::error:
      // The message quotes the word as given, line feeds and all.
      fuzz::check(!p.message.empty(), "an error without a message");
      break;
    case cli::Outcome::help:
      break;
  }
  return 0;
}
