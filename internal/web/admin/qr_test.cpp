/*
 * Checks QRPNG from the outside: the images are read back with a scanner and compared with their
 * text, and inputs that cannot be drawn must fail.
 */
#include "internal/web/admin/qr.h"

#include <gtest/gtest.h>

#include "internal/web/admin/admin_pages_test.h"

namespace tarnwick::web::admin {
namespace {

class QRTest : public PagesTest {};

// The width and height in a PNG's header.
std::pair<uint32_t, uint32_t> SizeOf(const std::string& png) {
  // Reads four bytes, highest first: 00 00 01 40 gives 320. The signature, chunk length and chunk
  // type take 16 bytes, so the width is at 16 and the height at 20.
  auto be = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

TEST_F(QRTest, CodesScanBackToTheirText) {
  TW_REQUIRE_PROGRAM("zbarimg");
  const std::string code(43, 'A');
  for (std::string text :
       {std::string("https://192.168.1.20:8443/enroll/") + code,
        std::string("https://[fd00::20]:8443/enroll/") + code,
        std::string("https://a-rather-long-name.relay.tarnwick.example/enroll/") + code + "-_-_" +
            code}) {
    SCOPED_TRACE(text);
    auto png = QRPNG(text, 320);
    ASSERT_TRUE(png) << png.error().Text();
    ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(SizeOf(*png), (std::pair<uint32_t, uint32_t>{320, 320}));
    EXPECT_EQ(Scan(*png), text);
  }
}

TEST_F(QRTest, TooMuchForTheImageOrForAnyCode) {
  // Even the smallest QR code, 21 modules, needs 29 with its margins, so 20 pixels leave a scale
  // of 0.
  auto small = QRPNG("https://print.example.com/enroll/x", 20);
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().Text().find("does not fit 20 pixels"), std::string::npos);
  auto huge = QRPNG(std::string(8000, 'x'), 320);
  EXPECT_FALSE(huge);
}

}  // namespace
}  // namespace tarnwick::web::admin
