/*
 * Tests strict base64 (standard and URL alphabets, plus a streaming writer) and UTF-8 validation
 * and lossy repair. `base64_decode` and `utf8_error` report the first problem with its offset or
 * index.
 */
#include <gtest/gtest.h>

#include "text/base64.hpp"
#include "text/utf8.hpp"

using namespace agent::text;

TEST(Base64, RoundTripsEveryTailLength) {
  // Ten bytes with NUL and high bytes; the prefixes 0..10 cover every remainder of length modulo
  // 3.
  const std::string bytes("\x00\xff\xfe\x10hello\x80", 10);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const auto part = bytes.substr(0, n);
    const auto decoded = base64_decode(base64_encode(part));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, part);
  }
  EXPECT_EQ(base64_encode("hi?>"), "aGk/Pg==");
  // The URL alphabet swaps `/` for `_`, keeps `=` padding, and is the only difference.
  EXPECT_EQ(base64url_encode("hi?>"), "aGk_Pg==");
}

TEST(Base64, WriterEncodesPiecesAsOneText) {
  const std::string text("\x00\xff\xfe\x10hello\x80!", 11);
  // Every way to cut the text into three pieces, empty pieces included.
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      // Filled with '?' so any byte the writer leaves unwritten shows up in the comparison.
      std::string out(base64_length(text.size()), '?');
      Base64Writer writer(out.data());
      writer.write(text.substr(0, first));
      writer.write(text.substr(first, second - first));
      writer.write(text.substr(second));
      // `finish` flushes the pending tail with padding and returns the end of what was written,
      // which must be exactly the predicted length.
      EXPECT_EQ(writer.finish(), out.data() + out.size()) << first << " " << second;
      EXPECT_EQ(out, base64_encode(text)) << first << " " << second;
    }
  }
  char nothing[1] = {'?'};
  // With nothing written, `finish` writes nothing and returns the start pointer.
  EXPECT_EQ(Base64Writer(nothing).finish(), nothing);
}

TEST(Base64, DecodingIsStrictAndCanonical) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The messages give the decimal byte value and its offset.
  const Case cases[] = {
      {"aGk", "Invalid padding"},             // padding required
      {"aGk/P", "Invalid padding"},
      {"aGk_Pg==", "Invalid symbol 95, offset 3."},  // URL-safe alphabet refused
      {"aG=k", "Invalid symbol 61, offset 2."},
      {"aGk\n", "Invalid symbol 10, offset 3."},
      {"aGl=", "Invalid last symbol 108, offset 2."},  // non-zero bits under the padding
      {"aR==", "Invalid last symbol 82, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
  };
  for (const Case& c : cases) {
    const auto result = base64_decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.error) << c.text;
  }
  // Empty input decodes to empty; "aGk=" shows that valid padding is accepted.
  EXPECT_EQ(*base64_decode(""), "");
  EXPECT_EQ(*base64_decode("aGk="), "hi");
}

TEST(Utf8, FindsTheFirstBadSequence) {
  // An empty result means valid; a two-, three- and four-byte sequence pass here.
  EXPECT_FALSE(utf8_error("plain ascii"));
  EXPECT_FALSE(utf8_error("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_EQ(utf8_error("abc\xff"), "invalid utf-8 sequence of 1 bytes from index 3");
  // A lead byte 0xe2 followed by one good continuation and then 'x': the two bytes so far are
  // reported.
  EXPECT_EQ(utf8_error("a\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
  // Input that ends inside a sequence gets its own message.
  EXPECT_EQ(utf8_error("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_TRUE(utf8_error("\xed\xa0\x80"));  // surrogate
  EXPECT_TRUE(utf8_error("\xc0\xaf"));      // overlong
}

TEST(Utf8, LossyReplacesBadSequences) {
  // Each bad sequence, however many bytes it has, becomes one U+FFFD (bytes EF BF BD).
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("ok\xe2\x82"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xc3\xa9"), "\xc3\xa9");
}
