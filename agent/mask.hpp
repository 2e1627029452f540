// Keeping the device token out of every log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

// First 6 bytes, "...", last 4 bytes, each piece without the bytes of a
// UTF-8 character it would cut. A token of 10 bytes or fewer would be shown
// whole that way, so it is shown as "..." alone.
std::string maskToken(std::string_view token);

// The forms in which the token can appear in a text that quotes the request
// URL: as typed, and percent-encoded as a URL path or query writes it, with
// upper- and lower-case hex digits (without duplicates or empty forms).
std::vector<std::string> tokenForms(std::string_view token);

// Every occurrence of each form replaced by the masked token, also where an
// escaper wrote it (logging/quote.hpp: inside a quoted URL, or in a text
// kept printable).
std::string maskSecrets(std::string_view text, std::string_view token);

// A text that no log line may show, and what stands in its place.
struct Secret {
  std::string form;
  std::string replacement;
  bool operator==(const Secret&) const = default;
};

// Shorter forms of a password would match ordinary text (a label of a
// query name) by chance; where the URL shows the password, redactURL masks
// it whatever its length.
inline constexpr std::size_t kMinSecretBytes = 6;

// What the logger masks in every line: the token in its forms (when it is
// longer than 10 bytes, with the masked token in its place) and, when the
// server URL holds a name and a password, the pair of both as typed and
// decoded ("name:***" in its place), the base64 of the pair that the
// Authorization header carries, and the password as typed and decoded
// ("***"). Longer forms first: one that holds another goes whole.
std::vector<Secret> logSecrets(std::string_view serverURL, std::string_view token);

}  // namespace agent
