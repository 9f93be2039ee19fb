// Masking secrets in text written for people to read (logs, the screen, mails, records). The
// values a run uses are never passed through here: only the copies it shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::secrets {

// What stands in for a hidden value.
inline constexpr const char* kMask = "*********";

// True for a name that holds a secret: one of its parts (split at anything but letters and
// digits, any case) contains "token", "password", "passwd", "secret" or "credential", or ends
// in "key" ("key", "apikey"). "keepalive" or "keys" are not secret.
bool secret_name(std::string_view name);

// A command line, word by word: the value after an option named as a secret ("-x_token V",
// "--x-token V", "--x-token=V"), the user-info of an address in any word
// ("https://*********@host/"), and the value of a "key=value" part whose key is secret.
std::vector<std::string> mask_words(const std::vector<std::string>& words);

// Free text (a log line, a printed mapping or namespace): the rules of `mask_words` with words
// split at white space, and also the value after a quoted secret key in a printed mapping
// ("'token': 'x'"). A quoted value is masked inside its quotes.
std::string mask_text(std::string_view text);

}  // namespace core::secrets
