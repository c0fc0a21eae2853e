// The page image shared by the renderer, the raster readers and writers,
// conversion and the spooler drawing: 8-bit channels, chunky, rows top to
// bottom, with a stride that may exceed the row's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::raster {

// Bytes per pixel and their meaning. kRGBA's alpha is 255 wherever images are
// produced here; consumers ignore it.
enum class PixelFormat : uint8_t { kGray = 1, kRGB = 3, kRGBA = 4 };

[[nodiscard]] constexpr int Channels(PixelFormat f) { return static_cast<int>(f); }

// A view of pixels owned elsewhere (a shared-memory sheet, an Image).
struct ImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;  // bytes from one row to the next
  PixelFormat format = PixelFormat::kRGB;

  [[nodiscard]] int channels() const { return Channels(format); }
  [[nodiscard]] bool gray() const { return format == PixelFormat::kGray; }
  [[nodiscard]] const uint8_t* Row(int y) const { return data + static_cast<size_t>(y) * stride; }
};

// An image that owns its pixels (packed rows: stride == width * channels).
class Image {
 public:
  Image() = default;
  Image(int width, int height, PixelFormat format)
      : width_(width),
        height_(height),
        format_(format),
        pixels_(static_cast<size_t>(width) * static_cast<size_t>(height) *
                static_cast<size_t>(Channels(format))) {}

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] PixelFormat format() const { return format_; }
  [[nodiscard]] size_t stride() const {
    return static_cast<size_t>(width_) * static_cast<size_t>(Channels(format_));
  }
  [[nodiscard]] uint8_t* Row(int y) { return pixels_.data() + static_cast<size_t>(y) * stride(); }
  [[nodiscard]] const uint8_t* Row(int y) const {
    return pixels_.data() + static_cast<size_t>(y) * stride();
  }
  [[nodiscard]] uint8_t* data() { return pixels_.data(); }
  [[nodiscard]] const uint8_t* data() const { return pixels_.data(); }
  [[nodiscard]] ImageView View() const {
    return ImageView{pixels_.data(), width_, height_, stride(), format_};
  }

 private:
  int width_ = 0;
  int height_ = 0;
  PixelFormat format_ = PixelFormat::kRGB;
  std::vector<uint8_t> pixels_;
};

}  // namespace tarnwick::raster
