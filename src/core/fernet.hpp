// Encrypted tokens in the Fernet layout: base64url of version 0x80, the time of encoding
// (seconds, big-endian), a random IV, AES-128-CBC of the text (PKCS#7 padded) and an
// HMAC-SHA256 over all of that. The 32-byte key is the signing key then the encryption key.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core::fernet {

using Key = std::array<unsigned char, 32>;

// A token that is no token of this layout, or not one made under the key.
struct InvalidToken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The key a key text stands for: its SHA-256.
Key key_from_text(std::string_view text);
Key random_key();

std::string encrypt(const Key& key, std::string_view plain);
// With a given IV and time, for tests.
std::string encrypt_at(const Key& key, std::string_view plain,
                       const std::array<unsigned char, 16>& iv, std::uint64_t when);
// The clear text; throws InvalidToken saying what was wrong.
std::string decrypt(const Key& key, std::string_view token);

// base64url with padding, as tokens are written; decoding takes padded or unpadded text and
// nothing outside the alphabet.
std::string b64url_encode(std::string_view raw);
bool b64url_decode(std::string_view text, std::string& out);

}  // namespace core::fernet
