/*
 * Turns a text into a QR code and draws it as a grey PNG in memory. QRPNG encodes the text, fits
 * the modules to the pixel square and paints the dark ones into one buffer. writePNG then gets
 * pointers to that buffer's rows, and libpng hands the file piece by piece to appendPNG, which
 * adds it to the result string.
 */
#include "internal/web/admin/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnwick::web::admin {

namespace {

constexpr int kQuiet = 4;  // modules of white around the code

void appendPNG(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// libpng reports failures by longjmp; everything with a destructor lives in
// the caller, so nothing is skipped when it jumps out of here.
bool writePNG(std::string* out, const std::vector<png_bytep>& rows, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Must come before the libpng calls below: a failure in one of them returns here with a nonzero
  // value, and both structs are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPNG, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> QRPNG(std::string_view text, int size) {
  std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return base::Failf("qr: encode {} bytes: {}", text.size(), std::strerror(errno));
  const int modules = code->width + 2 * kQuiet;
  // Rounds down, and a zero or negative size also ends below 1, so it is refused before the casts
  // to size_t.
  const int scale = size / modules;
  if (scale < 1)
    return base::Failf("qr: a code of {} modules does not fit {} pixels", modules, size);
  // Half the leftover pixels plus the quiet zone: 37 modules at size 320 make 45 with margins, so
  // scale is 7, 5 pixels are left and offset is 2 + 28 = 30.
  const int offset = (size - modules * scale) / 2 + kQuiet * scale;

  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 0xff);
  for (int y = 0; y < code->width; y++) {
    for (int x = 0; x < code->width; x++) {
      // Only the lowest bit tells dark from light; libqrencode keeps other facts about the module
      // in the rest.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; dy++) {
        unsigned char* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * size];
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(size));
  for (int y = 0; y < size; y++) rows[y] = &pixels[static_cast<size_t>(y) * size];
  std::string out;
  if (!writePNG(&out, rows, size)) return base::Failf("qr: writing the PNG image failed");
  return out;
}

}  // namespace tarnwick::web::admin
