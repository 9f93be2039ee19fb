/*
 * Checks Fernet tokens through their text form: they must decrypt under their own key, hold their
 * parts at fixed offsets, and raise InvalidToken once damaged. Tokens come from encrypt, or from
 * encrypt_at where the IV and time have to be known. The base64url helpers unwrap a token so that
 * single bytes can be inspected or changed, then wrap it again for decrypt.
 */
#include "core/fernet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernet = core::fernet;

TEST(Fernet, RoundTripsUnderItsKeyOnly) {
  auto key = fernet::key_from_text("first key");
  // Lengths 15, 16 and 17 straddle the 16-byte cipher block, where padding adds 1, 16 and 15
  // bytes. The explicit length 3 keeps the zero byte inside the string.
  for (std::string text : {std::string(), std::string("x"), std::string(15, 'a'),
                           std::string(16, 'b'), std::string(17, 'c'), std::string("p\0w", 3),
                           std::string(1000, 'z')}) {
    std::string token = fernet::encrypt(key, text);
    EXPECT_EQ(fernet::decrypt(key, token), text);
    EXPECT_NE(fernet::encrypt(key, text), token);  // a fresh IV every time
    EXPECT_THROW(fernet::decrypt(fernet::key_from_text("other key"), token),
                 fernet::InvalidToken);
  }
}

TEST(Fernet, LayoutIsVersionTimeIvCipherMac) {
  auto key = fernet::key_from_text("k");
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  std::string token = fernet::encrypt_at(key, "hello", iv, 0x0102030405060708ULL);
  std::string raw;
  ASSERT_TRUE(fernet::b64url_decode(token, raw));
  // The five bytes of "hello" pad to one 16-byte block, giving 73 bytes in all.
  ASSERT_EQ(raw.size(), 1u + 8 + 16 + 16 + 32);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
  // The time is stored high byte first, so 0x01 comes right after the version byte.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[1 + i], static_cast<char>(i + 1));
  EXPECT_EQ(raw.substr(9, 16), std::string(reinterpret_cast<const char*>(iv.data()), 16));
  EXPECT_EQ(token.size() % 4, 0u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
}

TEST(Fernet, RefusesWhatIsNoSoundToken) {
  auto key = fernet::key_from_text("k");
  std::string token = fernet::encrypt(key, "secret value");
  std::string raw;
  ASSERT_TRUE(fernet::b64url_decode(token, raw));
  struct Case {
    const char* what;
    std::string token;
    const char* says;
  };
  // The 73 raw bytes encode to 100 characters ending in two pads, so one more makes three. Cutting
  // at 40 characters leaves valid base64url for 30 bytes, which gets past decoding and fails on
  // length.
  std::vector<Case> cases = {
      {"empty", "", "version"},
      {"not base64url", token.substr(0, 10) + "+/" + token.substr(12), "base64url"},
      {"a stray character", token.substr(0, 20) + " " + token.substr(20), "base64url"},
      {"three pads", token + "=", "base64url"},
      {"cut short", token.substr(0, 40), "short"},
  };
  std::string wrong_version = raw;
  wrong_version[0] = '\x81';
  cases.push_back({"wrong version", fernet::b64url_encode(wrong_version), "version"});
  std::string no_mac = raw.substr(0, raw.size() - 32);
  cases.push_back({"no mac", fernet::b64url_encode(no_mac), "short"});
  // Every byte flipped in turn, in the time, the IV, the cipher text and the MAC.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    std::string t = raw;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    cases.push_back({"a flipped byte", fernet::b64url_encode(t), "altered"});
  }
  for (auto& c : cases) {
    try {
      fernet::decrypt(key, c.token);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const fernet::InvalidToken& e) {
      // Matching the message shows which check refused the token, not merely that one did.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(Fernet, Base64urlTakesPaddedAndUnpadded) {
  for (std::string raw : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("\xfb\xff\xfe", 3)}) {
    std::string enc = fernet::b64url_encode(raw), out;
    ASSERT_TRUE(fernet::b64url_decode(enc, out));
    EXPECT_EQ(out, raw);
    // With no pad, as for "abc", find gives npos and substr keeps the whole string.
    std::string bare = enc.substr(0, enc.find('='));
    ASSERT_TRUE(fernet::b64url_decode(bare, out));
    EXPECT_EQ(out, raw);
  }
  std::string out;
  // The bits 111110 111111 1111(00) are 62, 63 and 60, which covers both characters that differ
  // from plain base64.
  EXPECT_EQ(fernet::b64url_encode(std::string_view("\xfb\xff", 2)), "-_8=");
  // One character carries only 6 bits, too few for a byte; two characters need both pads or none.
  EXPECT_FALSE(fernet::b64url_decode("A", out));
  EXPECT_FALSE(fernet::b64url_decode("AB=", out));
  EXPECT_FALSE(fernet::b64url_decode("A===", out));
}
