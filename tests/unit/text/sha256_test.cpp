/*
 * Tests SHA-256: one-shot hex digests of fixed inputs, that incremental `update` calls hash the
 * same as the whole, and lowercase hex encoding of arbitrary bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/sha256.hpp"

using agent::text::lower_hex;
using agent::text::Sha256;
using agent::text::sha256_hex;

TEST(Sha256, KnownDigests) {
  // Digests of the empty input, a 3-byte input and a 56-byte input.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(sha256_hex(input), digest) << input;
}

TEST(Sha256, PiecesHashAsTheWhole) {
  const std::string whole(1000, 'x');
  // Pieces of 1, 0, 500 and 499 bytes; the empty update must leave the state unchanged.
  Sha256 hash;
  hash.update(whole.substr(0, 1));
  hash.update("");
  hash.update(whole.substr(1, 500));
  hash.update(whole.substr(501));
  EXPECT_EQ(hash.hex_digest(), sha256_hex(whole));
}

TEST(Sha256, LowerHexOfEveryByteValue) {
  EXPECT_EQ(lower_hex(""), "");
  // Two lowercase digits per byte, across NUL, the 0x7f/0x80 edge and 0xff.
  EXPECT_EQ(lower_hex(std::string("\x00\x09\x7f\x80\xab\xff", 6)), "00097f80abff");
}
