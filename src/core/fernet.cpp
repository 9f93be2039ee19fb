/*
 * Builds a token as one byte string (header, cipher text, MAC) and writes it as base64url; reading
 * takes the same steps backwards. Encryption draws a fresh IV and the current time and leaves the
 * rest to the variant that is given both. Decryption checks encoding, version, length and MAC in
 * that order before any cipher work. Bad tokens raise InvalidToken, while failures of the crypto
 * library's set-up raise a plain runtime_error.
 */
#include "core/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <memory>

namespace core::fernet {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t kMac = 32;
constexpr const char* kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("no random bytes from the system");
}

// Signs with the first 16 bytes of the key; the cipher calls below take the other 16, from offset
// 16 on.
std::array<unsigned char, kMac> mac(const Key& key, const unsigned char* data, std::size_t n) {
  std::array<unsigned char, kMac> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), 16, data, n, out.data(), &len) || len != kMac)
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

// The value 0 to 63 of a character, or -1 outside the alphabet. '=' gives -1 too, so padding in
// the middle of a text is refused.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Key key_from_text(std::string_view text) {
  Key k{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), k.data());
  return k;
}

Key random_key() {
  Key k{};
  random_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

std::string b64url_encode(std::string_view raw) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((raw.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t j) { return static_cast<unsigned char>(raw[j]); };
  for (; i + 3 <= raw.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over fills two characters, the second with four zero bits at its end; two bytes
  // fill three.
  if (raw.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (raw.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool b64url_decode(std::string_view text, std::string& out) {
  // At most two '=' are taken off; a third stays in the body and fails as a character outside the
  // alphabet.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  std::string_view body = text.substr(0, end);
  std::size_t pads = text.size() - end;
  // A single character over holds 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return false;
  // Padding may be absent but not partial: "QQ" and "QQ==" pass, "QQ=" does not.
  if (pads && (body.size() + pads) % 4 != 0) return false;
  out.clear();
  out.reserve(body.size() * 3 / 4);
  unsigned v = 0;
  int bits = 0;
  for (char c : body) {
    int s = sextet(c);
    if (s < 0) return false;
    // At most 12 bits are waiting at a time; older ones are shifted up and masked off when a byte
    // is taken.
    v = (v << 6) | static_cast<unsigned>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return true;
}

std::string encrypt_at(const Key& key, std::string_view plain,
                       const std::array<unsigned char, 16>& iv, std::uint64_t when) {
  std::string raw;
  raw.reserve(kHeader + plain.size() + 16 + kMac);
  raw += static_cast<char>(kVersion);
  for (int s = 56; s >= 0; s -= 8) raw += static_cast<char>((when >> s) & 0xff);
  raw.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data() + 16,
                                 iv.data()) != 1)
    throw std::runtime_error("AES-128-CBC set-up failed");
  // The padding adds 1 to 16 bytes, so a text of 16 bytes becomes 32 and an empty one 16.
  std::string cipher(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* c = reinterpret_cast<unsigned char*>(cipher.data());
  if (EVP_EncryptUpdate(ctx.get(), c, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), c + n, &tail) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  raw.append(cipher.data(), static_cast<std::size_t>(n + tail));
  // The MAC covers version, time, IV and cipher text, so it is computed once they are all in place
  // and appended last.
  auto m = mac(key, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  raw.append(reinterpret_cast<const char*>(m.data()), m.size());
  return b64url_encode(raw);
}

std::string encrypt(const Key& key, std::string_view plain) {
  std::array<unsigned char, 16> iv{};
  random_bytes(iv.data(), static_cast<int>(iv.size()));
  return encrypt_at(key, plain, iv, static_cast<std::uint64_t>(std::time(nullptr)));
}

std::string decrypt(const Key& key, std::string_view token) {
  std::string raw;
  if (!b64url_decode(token, raw)) throw InvalidToken("the encoded text is not base64url");
  if (raw.empty() || static_cast<unsigned char>(raw[0]) != kVersion)
    throw InvalidToken("the encoded text is not of a known version");
  // At least one cipher block: the padding always makes one.
  if (raw.size() < kHeader + 16 + kMac || (raw.size() - kHeader - kMac) % 16 != 0)
    throw InvalidToken("the encoded text is cut short or has a broken length");
  const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  // The shortest token, that of an empty text, has 25 + 16 + 32 = 73 bytes, of which the first 41
  // are signed.
  std::size_t signed_len = raw.size() - kMac;
  auto m = mac(key, data, signed_len);
  // The comparison takes the same time wherever the first difference lies. It comes before
  // decryption, so altered cipher text never gets as far as the padding check.
  if (CRYPTO_memcmp(m.data(), data + signed_len, kMac) != 0)
    throw InvalidToken("the encoded text was altered or made under another key");

  Ctx ctx(EVP_CIPHER_CTX_new());
  // The IV starts at byte 9, after the version byte and the eight bytes of time.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data() + 16,
                                 data + 9) != 1)
    throw std::runtime_error("AES-128-CBC set-up failed");
  std::size_t clen = signed_len - kHeader;
  // Decryption may need room for one block beyond its input; the resize below cuts the text to the
  // length really written.
  std::string plain(clen + 16, '\0');
  int n = 0, tail = 0;
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), p, &n, data + kHeader, static_cast<int>(clen)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + n, &tail) != 1)
    throw InvalidToken("the encoded text has a broken padding");
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

}  // namespace core::fernet
