// The page image shared by the renderer, the raster readers and writers,
// conversion and the spooler drawing: 8-bit channels, chunky, rows top to
// bottom, with a stride that may exceed the row's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Zero-filled bytes for pixels. A large block is mapped from the system on
// its own, never kept by malloc: a page image (26 MB for A4 at 300 dpi) made
// on a short-lived job thread would otherwise stay in that thread's malloc
// arena, one page per arena, and the process would not give the memory back
// after a burst of jobs. Released large blocks are kept for reuse while
// other large blocks are in use, and all go back to the system once none is.
// Safe to use from any thread.
class PixelStore {
 public:
  // Blocks of at least this many bytes are mapped.
  static constexpr size_t kMapAtLeast = 256 * 1024;

  PixelStore() = default;
  // fill says every byte will be written, so a new mapping is faulted in at
  // once; a buffer that may be used only in part leaves it false. Throws
  // std::bad_alloc when the memory cannot be had, as new does.
  explicit PixelStore(size_t size, bool fill = true);
  PixelStore(const PixelStore& o);
  PixelStore& operator=(const PixelStore& o);
  PixelStore(PixelStore&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
  }
  PixelStore& operator=(PixelStore&& o) noexcept;
  ~PixelStore() { release(); }

  [[nodiscard]] uint8_t* data() { return data_; }
  [[nodiscard]] const uint8_t* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  void release() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // from mmap, else from new[]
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
  PixelStore pixels_;
};

}  // namespace tarnwick::raster
