/*
 * Tests the image header checks. sniff tells PNG, JPEG and WebP apart by their leading bytes and
 * refuses anything else, logging when the upload looks like SVG. dimensions then reads the width
 * and height from the header bytes of the kind sniff found, and fails when the bytes end too
 * early.
 */
#include "portal/image_header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent::portal {
namespace {

// Each value is cast to char, so byte values above 127 can be written as plain ints.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// Builds 24 bytes: the 8-byte signature, the IHDR length 13, the chunk type, then width and height
// as big-endian 32-bit values. No CRC follows.
std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string out = bytes({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13}) + "IHDR";
  for (const std::uint32_t v : {width, height}) out += bytes({int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)});
  return out;
}

TEST(Sniff, SignaturesAndRefusals) {
  EXPECT_EQ(sniff(png_head(1, 1)), ImageKind::Png);
  EXPECT_EQ(sniff(bytes({0xff, 0xd8, 0xff})), ImageKind::Jpeg);
  // The literal decays to a C string that ends at its first NUL, so only RIFF and one byte reach
  // sniff.
  EXPECT_EQ(sniff("RIFF\x10\0\0\0WEBP"), std::nullopt) << "string literal stops at the NUL";
  EXPECT_EQ(sniff(std::string("RIFF\x10\0\0\0WEBP", 12)), ImageKind::Webp);
  EXPECT_EQ(sniff(std::string("RIFF\x10\0\0\0WAVE", 12)), std::nullopt);
  EXPECT_EQ(sniff("GIF89a"), std::nullopt);
  EXPECT_EQ(sniff("ab"), std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sniff("<?xml version=\"1.0\"?><sVg>"), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Rejected an SVG upload"), std::string::npos);
  testing::internal::CaptureStderr();
  // 509 spaces plus <svg makes 513 bytes, so the tag ends one byte past the 512 scanned and
  // nothing is logged.
  EXPECT_EQ(sniff(std::string(509, ' ') + "<svg"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the tag must start within the first 512 bytes and end there";
}

TEST(Dimensions, Png) {
  EXPECT_EQ(dimensions(ImageKind::Png, png_head(8192, 1))->width, 8192u);
  EXPECT_EQ(dimensions(ImageKind::Png, png_head(3, 70000))->height, 70000u);
  // Cutting to 23 bytes drops the last byte of the height.
  EXPECT_FALSE(dimensions(ImageKind::Png, png_head(3, 4).substr(0, 23)));
}

TEST(Dimensions, WebpForms) {
  // At offset 23 sit the start code 9d 01 2a. The width bytes 2c c1 read little-endian give
  // 0xc12c, which masked to 14 bits is 0x012c (300). The height bytes c8 00 give 200.
  std::string lossy = std::string("RIFF\0\0\0\0WEBPVP8 ", 16) + std::string(7, '\0') + bytes({0x9d, 0x01, 0x2a, 0x2c, 0xc1, 0xc8, 0x00});
  lossy.resize(30, '\0');
  const auto lossy_size = dimensions(ImageKind::Webp, lossy);
  ASSERT_TRUE(lossy_size);
  EXPECT_EQ(lossy_size->width, 0x012cu) << "top two bits cleared";
  EXPECT_EQ(lossy_size->height, 0x00c8u);
  // Zeroing the first start-code byte makes the header invalid.
  lossy[23] = 0;
  EXPECT_FALSE(dimensions(ImageKind::Webp, lossy));

  // After the 0x2f byte at offset 20, a little-endian 32-bit word holds width−1 in its low 14 bits
  // and height−1 in the next 14.
  std::string lossless = std::string("RIFF\0\0\0\0WEBPVP8L", 16) + std::string(4, '\0') + bytes({0x2f});
  const std::uint32_t packed = (16 - 1) | ((9 - 1) << 14);
  lossless += bytes({int(packed & 0xff), int((packed >> 8) & 0xff), int((packed >> 16) & 0xff), int(packed >> 24)});
  lossless.resize(30, '\0');
  EXPECT_EQ(dimensions(ImageKind::Webp, lossless)->width, 16u);
  EXPECT_EQ(dimensions(ImageKind::Webp, lossless)->height, 9u);

  // At offset 24, width−1 is the 24-bit little-endian ff 1f 00 = 8191, and at 27, height−1 is 27
  // 23 00 = 8999. That gives 8192 by 9000 from 30 bytes, so 29 bytes fail.
  std::string extended = std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string(8, '\0') + bytes({0xff, 0x1f, 0, 0x27, 0x23, 0});
  EXPECT_EQ(dimensions(ImageKind::Webp, extended)->width, 8192u);
  EXPECT_EQ(dimensions(ImageKind::Webp, extended)->height, 9000u);
  EXPECT_FALSE(dimensions(ImageKind::Webp, extended.substr(0, 29)));
}

TEST(Dimensions, JpegMarkerScan) {
  // SOF2 marker, segment length 17, precision 8, then height 0x01e0 (480) and width 0x0280 (640),
  // big-endian.
  const std::string sof = bytes({0xff, 0xc2, 0x00, 0x11, 0x08, 0x01, 0xe0, 0x02, 0x80});
  const auto plain = dimensions(ImageKind::Jpeg, bytes({0xff, 0xd8}) + sof);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 640u);
  EXPECT_EQ(plain->height, 480u);
  // Fill bytes, a marker without a length, and a segment that is skipped by its length.
  const std::string skipped = bytes({0xff, 0xd8, 0xff, 0xff, 0xd0, 0xff, 0xe1, 0x00, 0x04, 0xc0, 0xc0}) + sof;
  EXPECT_EQ(dimensions(ImageKind::Jpeg, skipped)->width, 640u);
  EXPECT_FALSE(dimensions(ImageKind::Jpeg, bytes({0xff, 0xd8}) + sof.substr(0, 7)));
  // A segment length of 0xffff runs past the end of the data.
  EXPECT_FALSE(dimensions(ImageKind::Jpeg, bytes({0xff, 0xd8, 0xff, 0xe0, 0xff, 0xff})));
  // Only fill bytes follow SOI, so no marker is ever found.
  EXPECT_FALSE(dimensions(ImageKind::Jpeg, bytes({0xff, 0xd8, 0xff, 0xff, 0xff, 0xff, 0xff})));
}

}  // namespace
}  // namespace agent::portal
