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
// URL: as typed, and percent-encoded as a URL path or query writes it
// (without duplicates or empty forms).
std::vector<std::string> tokenForms(std::string_view token);

// Every occurrence of each form replaced by the masked token.
std::string maskSecrets(std::string_view text, std::string_view token);

}  // namespace agent
