// The gzip coding of a document on its way to the printer.
#include "internal/printers/send_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "internal/base/io.h"

namespace tarnwick::printers {
namespace {

// What a gzip stream cut at any point decodes to so far.
std::string gunzipSoFar(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(64 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  (void)inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Pages of white compress into few symbols, which zlib would hold back for
// pages: what is drawn reaches the printer a little after it is drawn, and
// the whole stream decodes to the document.
TEST(GzipWriter, WhatIsWrittenGoesOutSoonAndDecodesWhole) {
  std::string doc;
  for (int i = 0; i < 3000; i++) {
    doc.append(1000, '\xff');
    doc += std::to_string(i * 7919 % 1000);
  }
  base::io::StringWriter out;
  GzipWriter gz(out);
  ASSERT_TRUE(gz.Write(std::string_view(doc).substr(0, 1 << 20)));
  const std::string early = gunzipSoFar(out.str());
  EXPECT_GE(early.size(), size_t{768} << 10);
  EXPECT_EQ(early, doc.substr(0, early.size()));
  ASSERT_TRUE(gz.Write(std::string_view(doc).substr(1 << 20)));
  ASSERT_TRUE(gz.Finish());
  EXPECT_LT(out.str().size(), doc.size() / 20);
  EXPECT_TRUE(gunzipSoFar(out.str()) == doc);
}

// A photo page after text pages, and text again: the level changes between
// parts as they compress, and the stream still decodes to every byte, in
// whatever pieces the document was written.
TEST(GzipWriter, AStreamThatTurnsHardToCompressAndBackDecodesWhole) {
  std::string doc;
  uint32_t seed = 1;
  for (int part = 0; part < 5; part++) {
    for (size_t i = 0; i < (size_t{1} << 20); i++) {
      seed = seed * 1664525 + 1013904223;
      doc += part % 2 == 1 ? static_cast<char>(seed >> 24) : (i % 997 == 0 ? 'x' : '\xff');
    }
  }
  base::io::StringWriter out;
  GzipWriter gz(out);
  for (size_t at = 0; at < doc.size(); at += 12345)
    ASSERT_TRUE(gz.Write(std::string_view(doc).substr(at, 12345)));
  ASSERT_TRUE(gz.Finish());
  EXPECT_TRUE(gunzipSoFar(out.str()) == doc);
  EXPECT_LT(out.str().size(), (size_t{2} << 20) + (size_t{100} << 10));
}

}  // namespace
}  // namespace tarnwick::printers
