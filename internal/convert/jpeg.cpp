#include "internal/convert/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "internal/convert/convert.h"
#include "internal/convert/jpeg_decode.h"

namespace tarnwick::convert {

using raster::Image;
using raster::ImageView;
using raster::PixelFormat;

namespace {

constexpr size_t kJPEGMessage = 200;  // room for libjpeg's longest message

struct tjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using tjHandle = std::unique_ptr<void, tjCloser>;

// A decoder complaint: the document is not a JPEG we can read, which no retry
// mends, so it also carries ErrUnsupportedFormat's identity.
base::Error jpegError(std::string why) {
  base::Error cause = base::NewError(std::move(why));
  return base::WrapErrors(fmt::format("convert: jpeg: {}", cause.Text()),
                          {cause, ErrUnsupportedFormat});
}

inline uint8_t luma(int r, int g, int b) {
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

}  // namespace

base::Result<Image> decodeJPEG(const std::string& path, PixelFormat format, const jpegStop& stop) {
  // The file is read into memory of its own (see raster::PixelStore): an
  // upload can be tens of megabytes, which the heap would keep.
  TW_ASSIGN_OR_RETURN(base::io::File f, base::io::File::OpenRead(path));
  TW_ASSIGN_OR_RETURN(int64_t fileSize, f.Size());
  raster::PixelStore data(static_cast<size_t>(std::max<int64_t>(fileSize, 0)));
  size_t have = 0;
  while (have < data.size()) {
    auto got =
        f.Read(std::span<char>(reinterpret_cast<char*>(data.data()) + have, data.size() - have));
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) break;
      return base::Fail(got.error());
    }
    have += *got;
  }
  struct State {
    const jpegStop& stop;
    PixelFormat format;
    Image img;
    base::Error stopped;  // the stop's error
    base::Error refused;  // why no image was made
  } st{stop, format, {}, {}, {}};

  tw_jpeg_params p{};
  p.user = &st;
  p.max_scans = kMaxJPEGScans;
  p.gray = format == PixelFormat::kGray ? 1 : 0;
  p.stop = [](void* user) -> int {
    auto& s = *static_cast<State*>(user);
    if (!s.stop) return 0;
    try {
      base::Status ok = s.stop();
      if (ok) return 0;
      s.stopped = ok.error();
    } catch (const std::exception& e) {
      s.stopped = base::Errorf("{}: {}", ErrInternal, e.what());
    }
    return 1;
  };
  p.dest = [](void* user, int w, int h, int, size_t* stride) -> unsigned char* {
    auto& s = *static_cast<State*>(user);
    // A header cut off before the frame gives no size: a broken file, not
    // a large one.
    if (w <= 0 || h <= 0) {
      s.refused = jpegError("no image size in the header");
      return nullptr;
    }
    if (static_cast<int64_t>(w) * h > raster::kMaxPixels) {
      s.refused = base::Errorf("{}: JPEG is {}x{}", ErrPageTooLarge, w, h);
      return nullptr;
    }
    try {
      s.img = Image(w, h, s.format);
    } catch (const std::exception& e) {
      s.refused = base::Errorf("convert: jpeg: {}x{} image: {}", w, h, e.what());
      return nullptr;
    }
    *stride = s.img.stride();
    return s.img.data();
  };

  char msg[kJPEGMessage];
  const int rc = tw_jpeg_decode(data.data(), have, &p, msg, sizeof msg);
  switch (rc) {
    case TW_JPEG_OK:
      return std::move(st.img);
    case TW_JPEG_STOPPED:
      return base::Fail(st.stopped);
    case TW_JPEG_SCANS:
      return base::Fail(
          jpegError(fmt::format("progressive JPEG has more than {} scans", kMaxJPEGScans)));
    case TW_JPEG_REFUSED:
      return base::Fail(st.refused);
    default:
      return base::Fail(jpegError(msg));
  }
}

void onWhite(Image& img) {
  if (img.format() != PixelFormat::kRGBA) return;
  for (int y = 0; y < img.height(); ++y) {
    uint8_t* p = img.Row(y);
    for (int x = 0; x < img.width(); ++x, p += 4) {
      const int add = 255 - p[3];
      if (add == 0) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255, p[c] + add));
      p[3] = 255;
    }
  }
}

base::Status jpegWriter::WritePage(const raster::PageHeader& h, const ImageView& img) {
  if (done_) return base::Fail(base::NewError("convert: JPEG output takes one page"));
  done_ = true;

  // What is encoded: the image itself, or a copy made opaque and/or grey.
  ImageView enc = img;
  Image owned;
  if (img.format == PixelFormat::kRGBA) {
    owned = Image(img.width, img.height, PixelFormat::kRGBA);
    for (int y = 0; y < img.height; ++y)
      std::memcpy(owned.Row(y), img.Row(y), static_cast<size_t>(img.width) * 4);
    onWhite(owned);
    enc = owned.View();
  }
  if (h.Gray && enc.format != PixelFormat::kGray) {
    Image gray(enc.width, enc.height, PixelFormat::kGray);
    const int step = enc.channels();
    for (int y = 0; y < enc.height; ++y) {
      const uint8_t* s = enc.Row(y);
      uint8_t* d = gray.Row(y);
      for (int x = 0; x < enc.width; ++x, s += step) d[x] = luma(s[0], s[1], s[2]);
    }
    owned = std::move(gray);
    enc = owned.View();
  }

  tjHandle tj(tjInitCompress());
  if (!tj)
    return base::Fail(base::NewError(fmt::format("convert: jpeg: {}", tjGetErrorStr2(nullptr))));
  int pf = TJPF_RGB, subsamp = TJSAMP_420;
  switch (enc.format) {
    case PixelFormat::kGray:
      pf = TJPF_GRAY;
      subsamp = TJSAMP_GRAY;
      break;
    case PixelFormat::kRGB:
      pf = TJPF_RGB;
      break;
    case PixelFormat::kRGBA:
      pf = TJPF_RGBX;
      break;
  }
  // The encoder writes into a buffer of the largest size it can need, of
  // memory of its own that goes back to the system afterwards (see
  // raster::PixelStore); pages not written to are never touched.
  const unsigned long most = tjBufSize(enc.width, enc.height, subsamp);
  if (most == static_cast<unsigned long>(-1))
    return base::Fail(base::NewError(fmt::format("convert: jpeg: {}", tjGetErrorStr2(tj.get()))));
  raster::PixelStore buf(most, false);
  unsigned char* out = buf.data();
  unsigned long size = static_cast<unsigned long>(buf.size());
  if (tjCompress2(tj.get(), enc.data, enc.width, static_cast<int>(enc.stride), enc.height, pf, &out,
                  &size, subsamp, kJPEGQuality, TJFLAG_NOREALLOC) != 0)
    return base::Fail(base::NewError(fmt::format("convert: jpeg: {}", tjGetErrorStr2(tj.get()))));
  return w_.Write(std::string_view(reinterpret_cast<const char*>(out), size));
}

base::Status jpegWriter::WritePageRows(const raster::PageHeader& h, raster::RowSource& rows) {
  if (done_) return base::Fail(base::NewError("convert: JPEG output takes one page"));
  if (h.W <= 0 || h.H <= 0) return base::Failf("raster: bad page header {}", h);
  Image img(h.W, h.H, rows.format());
  for (int y = 0; y < h.H; ++y) {
    const uint8_t* row = rows.Row(y);
    if (row == nullptr) return base::Failf("{}: row {}", raster::ErrRowMissing, y);
    std::memcpy(img.Row(y), row, img.stride());
  }
  return WritePage(h, img.View());
}

}  // namespace tarnwick::convert
