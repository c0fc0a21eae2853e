// Fuzz target for the raster readers: any input must end in a clean result or
// an error, never a crash, a hang or an out-of-bounds access. Small pages
// that decode are written again and must read back the same.
//
// Built with clang as a libFuzzer binary. Built with another compiler it is a
// driver: `raster_fuzz_read FILE...` replays inputs, and
// `raster_fuzz_read -runs=N [-seed=S]` mutates a built-in corpus of valid
// streams N times (run it under the sanitizers).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/io.h"
#include "internal/raster/pwg.h"
#include "internal/raster/reader.h"
#include "internal/raster/urf.h"

namespace tr = tarnwick::raster;
namespace base = tarnwick::base;

namespace {

// What of a read header survives writing it again: the writer states one
// resolution for both directions (the page's pixels are the same, only the
// claimed feed resolution goes) and a tumble only on a two-sided page.
tr::PageHeader survivor(tr::PageHeader h) {
  h.FeedDPI = 0;
  h.Tumble = h.Duplex && h.Tumble;
  return h;
}

void checkRoundTrip(const tr::PageHeader& h, const tr::Image& img) {
  const tr::PageHeader want = survivor(h);
  base::io::StringWriter sw;
  tr::PWGWriter w(sw);
  if (!w.WritePage(h, img.View()) || !w.Close()) std::abort();
  base::io::StringReader r(sw.str());
  int pages = 0;
  auto st = tr::ReadPages(r, [&](const tr::PageHeader& h2, tr::Image& img2) -> base::Status {
    ++pages;
    if (!(h2 == want) || img2.format() != img.format() || img2.stride() != img.stride() ||
        std::memcmp(img2.data(), img.data(), img.stride() * static_cast<size_t>(img.height())) != 0)
      std::abort();
    return base::Ok();
  });
  if (!st || pages != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::io::StringReader r(in);
  auto st = tr::ReadPages(r, [](const tr::PageHeader& h, tr::Image& img) -> base::Status {
    if (img.width() != h.W || img.height() != h.H ||
        img.format() != (h.Gray ? tr::PixelFormat::kGray : tr::PixelFormat::kRGB))
      std::abort();
    if (static_cast<int64_t>(h.W) * h.H <= 4096) checkRoundTrip(h, img);
    return base::Ok();
  });
  if (!st && st.error().Text().empty()) std::abort();
  base::io::StringReader r2(in);
  (void)tr::FirstHeader(r2);
  return 0;
}

#ifndef TW_LIBFUZZER

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (bool pwg : {true, false}) {
    base::io::StringWriter sw;
    std::unique_ptr<tr::PageWriter> w;
    if (pwg)
      w = tr::NewPWGWriter(sw);
    else
      w = tr::NewURFWriter(sw);
    for (bool gray : {true, false}) {
      tr::PageHeader h{.W = 37, .H = 9, .DPI = 300, .Gray = gray, .Duplex = !gray};
      tr::Image img(h.W, h.H, gray ? tr::PixelFormat::kGray : tr::PixelFormat::kRGB);
      for (size_t i = 0; i < img.stride() * 9; ++i)
        img.data()[i] = static_cast<uint8_t>(i % 11 < 6 ? 0x20 : i * 7);
      if (!w->WritePage(h, img.View())) std::abort();
    }
    if (!w->Close()) std::abort();
    out.push_back(sw.Take());
  }
  // PWG pages the writer cannot reproduce as they are, which a round trip
  // must still accept: a feed resolution other than the cross-feed one, and
  // a tumble on a one-sided page. The offsets are those of the first page
  // header (after the 4-byte sync word).
  constexpr size_t kHWResY = 4 + 280, kDuplex = 4 + 272, kTumble = 4 + 368;
  std::string feed = out[0];
  tr::putBE32(reinterpret_cast<uint8_t*>(feed.data()) + kHWResY, 600);
  out.push_back(std::move(feed));
  std::string tumble = out[0];
  tr::putBE32(reinterpret_cast<uint8_t*>(tumble.data()) + kDuplex, 0);
  tr::putBE32(reinterpret_cast<uint8_t*>(tumble.data()) + kTumble, 1);
  out.push_back(std::move(tumble));
  return out;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:  // interesting values into a header number
        if (s.size() >= at + 4) {
          static const uint32_t kValues[] = {0,     1,    0x7F, 0x80,     0xFF,      65535,
                                             65536, 9600, 9601, 40000000, 0xFFFFFFFF};
          uint32_t v = kValues[rng() % std::size(kValues)];
          tr::putBE32(reinterpret_cast<uint8_t*>(s.data()) + at, v);
        }
        break;
      case 2:  // truncate
        s.resize(at);
        break;
      case 3:  // duplicate a stretch
        if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), rng() % 64));
        break;
      case 4:  // delete a stretch
        s.erase(at, rng() % 32);
        break;
      default:  // insert random bytes
        for (int k = static_cast<int>(rng() % 8); k > 0; --k)
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng()));
    }
  }
  return s;
}

int runFile(const char* path) {
  auto data = base::io::ReadFile(path);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().Text().c_str());
    return 1;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = -1;
  uint64_t seed = 1;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("-runs="))
      runs = std::stol(std::string(a.substr(6)));
    else if (a.starts_with("-seed="))
      seed = std::stoull(std::string(a.substr(6)));
    else
      files.push_back(argv[i]);
  }
  int rc = 0;
  for (const char* f : files) rc |= runFile(f);
  if (runs > 0) {
    auto corpus = seeds();
    // The corpus itself first: every seed is a valid stream.
    for (const std::string& in : corpus)
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    std::mt19937_64 rng(seed);
    for (long i = 0; i < runs; ++i) {
      std::string in = mutate(corpus[rng() % corpus.size()], rng);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
      if (in.size() < 8192 && rng() % 4 == 0) corpus.push_back(std::move(in));
      if (corpus.size() > 512) corpus.erase(corpus.begin() + 2);
    }
    std::printf("raster_fuzz_read: %ld runs done\n", runs);
  }
  return rc;
}

#endif
