/*
 * Checks sha256Hex against fixed hex digests for an empty input, a short one, a 56-byte message
 * that pads into two 64-byte blocks, and a million bytes. It also checks that base64Encode and
 * base64Decode map fixed pairs both ways, handle long input without line breaks, and return an
 * empty optional for malformed text.
 */
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vaultmere {
namespace {

TEST(CryptoSha256, KnownVectors) {
  struct Case {
    const char* name;
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256Hex(c.input), c.expected);
  }
}

TEST(CryptoBase64, RoundTripVectors) {
  struct Case {
    std::string plain;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  // Each pair is checked in both directions, so the padded endings for one and two leftover bytes
  // are exercised both ways.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), c.plain);
  }
  // Long input: no line breaks, and it reads back.
  std::string big(100000, '\0');
  // Because 7 is odd, i*7 passes through all 256 byte values, NUL included, in every run of 256
  // bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string enc = base64Encode(big);
  // 100000 bytes make 33334 groups of four characters, 133336 in all, and no newline may appear
  // anywhere among them.
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_EQ(base64Decode(enc), big);
}

TEST(CryptoBase64, RejectsMalformed) {
  // Each of these must be rejected: wrong lengths, padding that is misplaced or too long,
  // surrounding whitespace, the URL-safe '-' and '_', '=' before data, and data after padding.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                          "=Zm9", "Zm=v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace vaultmere
