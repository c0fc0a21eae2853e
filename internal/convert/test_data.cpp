/*
 * Builds small print documents for tests and measures what comes back. PostScript is composed as
 * text and run through gs from a scratch file beside the output; PDFs are also assembled directly
 * by PDFBuilder, and JPEGs are encoded from computed pixels. DecodeJPEG turns a JPEG back into
 * packed pixels, and DarkCentre reduces a page to one point that can be compared with where the
 * mark was drawn. Random content comes from fixed seeds, so it is the same in each run.
 */
#include "internal/convert/test_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace tarnwick::convert::testing {

std::string MakeTempDir() {
  // mkdtemp replaces the six X in place, so the template must be a writable string, and it holds
  // the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-convert-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const std::string& data) {
  // The stream is flushed and closed when f goes out of scope, so PSToPDF and PSToRaster can start
  // gs on the file straight after this returns.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int Run(const std::vector<std::string>& argv, std::string* out) {
  // Ghostscript on a loaded machine can take minutes; the limit only keeps
  // a hung tool from hanging the test run.
  auto r = testutil::RunProcessStdout(argv, std::chrono::minutes(10));
  // A negative exit code leaves *out as it was; a program that fails with a positive one still
  // adds what it printed.
  if (out && r.exitCode >= 0) out->append(r.out);
  return r.exitCode;
}

std::string MarkedPS(int pages, double widthPt, double heightPt) {
  std::string ps = fmt::format(
      "%!PS-Adobe-3.0\n<< /PageSize [{} {}] >> setpagedevice\n/mm {{72 mul 25.4 div}} def\n",
      widthPt, heightPt);
  for (int k = 1; k <= pages; ++k) {
    // PostScript measures from the bottom left, so the square's lower edge goes 35 mm below the
    // top and its 15 mm height ends at 20 mm. On a 210 mm wide sheet page 8 (185 to 200 mm) is the
    // last whose mark fits.
    ps += fmt::format("0 setgray {} mm {} 35 mm sub 15 mm 15 mm rectfill showpage\n",
                      10 + 25 * (k - 1), heightPt);
  }
  return ps;
}

std::string TextPS(int pages) {
  std::string ps =
      "%!PS-Adobe-3.0\n<< /PageSize [595.28 841.89] >> setpagedevice\n"
      "/Times-Roman findfont 10 scalefont setfont\n";
  const char* words[] = {"print",  "server",  "raster", "conversion", "resolution", "sheet",
                         "duplex", "tumble",  "queue",  "renderer",   "document",   "pages",
                         "line",   "records", "colour", "grey",       "media",      "printer"};
  std::mt19937 rng(7);
  for (int p = 0; p < pages; ++p) {
    for (int line = 0; line < 70; ++line) {
      std::string text;
      // A line ends with the word that reaches 95 characters, so it has 95 to 105. The words hold
      // no parentheses or backslashes, which would need escaping in a PostScript string.
      while (text.size() < 95) {
        text += words[rng() % std::size(words)];
        text += ' ';
      }
      ps += fmt::format("50 {} moveto ({}) show\n", 800 - line * 11, text);
    }
    ps += "showpage\n";
  }
  return ps;
}

bool PSToPDF(const std::string& ps, const std::string& pdfPath) {
  std::string psPath = pdfPath + ".ps";
  WriteFile(psPath, ps);
  // -dBATCH makes gs exit after the last file and -dNOPAUSE stops it waiting between pages;
  // without them the run could hang until Run's limit.
  int rc = Run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                "-sOutputFile=" + pdfPath, psPath});
  unlink(psPath.c_str());
  return rc == 0;
}

bool PSToRaster(const std::string& ps, const std::string& path, bool urf, int xdpi, int ydpi,
                bool gray) {
  std::string psPath = path + ".ps";
  WriteFile(psPath, ps);
  int rc = Run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                urf ? "-sDEVICE=urf" : "-sDEVICE=pwgraster", fmt::format("-r{}x{}", xdpi, ydpi),
                gray ? "-dcupsColorSpace=18" : "-dcupsColorSpace=19", "-dcupsBitsPerColor=8",
                "-sOutputFile=" + path, psPath});
  unlink(psPath.c_str());
  return rc == 0;
}

namespace {

// Writes numbered objects and the cross-reference table of a small PDF.
class PDFBuilder {
 public:
  PDFBuilder() { s_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }
  // Objects may come in any order, but their numbers must run from 1 without gaps: finish lists
  // each slot up to the highest as in use, and a skipped one would point at offset 0.
  void object(int n, const std::string& body) {
    if (offs_.size() <= static_cast<size_t>(n)) offs_.resize(static_cast<size_t>(n) + 1, 0);
    offs_[static_cast<size_t>(n)] = s_.size();
    s_ += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
  }
  void stream(int n, const std::string& dict, const std::string& data) {
    // /Length counts the data alone, not the newline before endstream. Data is a format argument,
    // so braces and zero bytes in it pass through unchanged.
    object(n, fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data));
  }
  std::string finish() {
    size_t xref = s_.size();
    // Each entry must be exactly 20 bytes, because readers find entry n by multiplication; the
    // space before the newline makes up the count.
    s_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offs_.size());
    for (size_t i = 1; i < offs_.size(); ++i) s_ += fmt::format("{:010d} 00000 n \n", offs_[i]);
    s_ += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offs_.size(),
                      xref);
    return s_;
  }

 private:
  std::string s_;
  // Slot 0 stands for the free object 0, so size() is one more than the highest object number, as
  // /Size requires.
  std::vector<size_t> offs_{0};
};

std::string compress(const std::vector<uint8_t>& px, int w, int h, int pf, int subsamp, int q) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int pitch = w * tjPixelSize[pf];
  // With out null and size 0 the library allocates the buffer itself, so it is copied into a
  // string and released with tjFree.
  if (tjCompress2(tj, px.data(), w, pitch, h, pf, &out, &size, subsamp, q, 0) != 0) std::abort();
  std::string data(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return data;
}

}  // namespace

// Page i takes object 3 + 2i and its contents 4 + 2i, so the second page is 5 and 6. The kids list
// can name pages before they are written, as references resolve through the cross-reference table.
std::string HandPDF(const std::vector<HandPage>& pages) {
  PDFBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += fmt::format(" {} 0 R", 3 + 2 * i);
  b.object(2, fmt::format("<< /Type /Pages /Count {} /Kids [{} ] >>", pages.size(), kids));
  for (size_t i = 0; i < pages.size(); ++i) {
    const int page = static_cast<int>(3 + 2 * i);
    b.object(page,
             fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R "
                         "/Resources << >> >>",
                         pages[i].width, pages[i].height, page + 1));
    b.stream(page + 1, "", pages[i].content);
  }
  return b.finish();
}

// Numbered like HandPDF but with three objects to a page (page, contents, image), so the second
// page takes 6, 7 and 8.
std::string PhotoPDF(int pages, int pxW, int pxH) {
  PDFBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format(" {} 0 R", 3 + 3 * i);
  b.object(2, fmt::format("<< /Type /Pages /Count {} /Kids [{} ] >>", pages, kids));
  std::mt19937 rng(11);
  for (int i = 0; i < pages; ++i) {
    // A photo-like picture: smooth waves of colour with grain, so that
    // neighbouring pixels rarely repeat.
    std::vector<uint8_t> px(static_cast<size_t>(pxW) * pxH * 3);
    const double f = 0.004 + 0.001 * i;
    for (int y = 0; y < pxH; ++y) {
      for (int x = 0; x < pxW; ++x) {
        uint8_t* p = &px[(static_cast<size_t>(y) * pxW + x) * 3];
        // Converted to int before subtracting, because the unsigned remainder would wrap. The
        // grain runs from -12 to 11, which keeps each channel's sum between 16 and 239.
        const int grain = static_cast<int>(rng() % 24) - 12;
        p[0] = static_cast<uint8_t>(
            std::clamp(128 + 100 * std::sin(x * f + y * f * 0.3) + grain, 0.0, 255.0));
        p[1] =
            static_cast<uint8_t>(std::clamp(128 + 100 * std::sin(y * f * 1.3) + grain, 0.0, 255.0));
        p[2] = static_cast<uint8_t>(
            std::clamp(128 + 100 * std::cos((x + y) * f * 0.7) + grain, 0.0, 255.0));
      }
    }
    std::string jpeg = compress(px, pxW, pxH, TJPF_RGB, TJSAMP_420, 85);
    const int page = 3 + 3 * i;
    b.object(page, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] "
                               "/Contents {} 0 R /Resources << /XObject << /Im0 {} 0 R >> >> >>",
                               page + 1, page + 2));
    b.stream(page + 1, "", "q 595.28 0 0 841.89 0 0 cm /Im0 Do Q");
    b.stream(page + 2,
             fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace "
                         "/DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                         pxW, pxH),
             jpeg);
  }
  return b.finish();
}

std::string MakeJPEG(int w, int h, bool gray) {
  const int c = gray ? 1 : 3;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * c);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * c];
      // At 160 x 160 the mark covers pixels 10 to 29 both ways. With a side below 8 pixels the
      // division gives 0 and there is no mark.
      const bool mark = x >= w / 16 && x < w / 16 + w / 8 && y >= h / 16 && y < h / 16 + h / 8;
      // The ramp stays between 170 and 254, well above DarkCentre's limit of 128, so only the mark
      // counts as dark.
      const uint8_t v = mark ? 0 : static_cast<uint8_t>(170 + (x * 85) / std::max(w, 1));
      for (int i = 0; i < c; ++i) p[i] = v;
      if (!gray && !mark) p[2] = static_cast<uint8_t>(170 + (y * 85) / std::max(h, 1));
    }
  }
  return compress(px, w, h, gray ? TJPF_GRAY : TJPF_RGB, gray ? TJSAMP_GRAY : TJSAMP_444, 90);
}

bool DecodeJPEG(const std::string& data, DecodedJPEG& out) {
  tjhandle tj = tjInitDecompress();
  const auto* buf = reinterpret_cast<const unsigned char*>(data.data());
  int w = 0, h = 0, ss = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, buf, data.size(), &w, &h, &ss, &cs) == 0;
  // The header gives the size to allocate. If it cannot be read, out is untouched; if decoding
  // fails later, out already has the new size, so use it only on true.
  if (ok) {
    out.width = w;
    out.height = h;
    out.components = cs == TJCS_GRAY ? 1 : 3;
    out.pixels.resize(static_cast<size_t>(w) * h * out.components);
    ok = tjDecompress2(tj, buf, data.size(), out.pixels.data(), w, 0, h,
                       out.components == 1 ? TJPF_GRAY : TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

// A pixel is dark only when each channel is below 128, so pure red does not count. stride is in
// bytes and may exceed width * channels when rows are padded.
Point DarkCentre(const uint8_t* pixels, int width, int height, int channels, size_t stride) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * channels;
      bool dark = true;
      for (int c = 0; c < channels; ++c) dark = dark && p[c] < 128;
      if (dark) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  if (n == 0) return {};
  // Pixel indices are averaged, so a mark on pixels 10 to 29 gives 19.5.
  return {sx / n, sy / n};
}

Point DarkCentre(const CupsPage& p) {
  const int channels = static_cast<int>(p.h.cupsBitsPerPixel / 8);
  return DarkCentre(p.pixels.data(), static_cast<int>(p.h.cupsWidth),
                    static_cast<int>(p.h.cupsHeight), channels, p.h.cupsBytesPerLine);
}

}  // namespace tarnwick::convert::testing
