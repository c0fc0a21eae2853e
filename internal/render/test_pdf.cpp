/*
 * Builds PDF files as strings, without a PDF library, and offers small helpers for temporary
 * folders and files. Each Make function follows one path: it reserves numbers for the catalog and
 * the page tree, adds the objects that refer to them, fills the two reserved bodies last, and has
 * Builder::Finish turn the list into a file. Some of the documents are deliberately costly or have
 * page counts that contradict their contents, while the cross-reference table stays correct, so a
 * reader gets as far as the odd part.
 */
#include "internal/render/test_pdf.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnwick::render::testing {
namespace {

// Collects numbered objects and writes them with a correct cross-reference table.
class Builder {
 public:
  // Hands out the next object number with an empty body, so that other objects can refer to it
  // before its content is known. Numbers start at 1, as object 0 is reserved in PDF.
  int Reserve() {
    objects_.emplace_back();
    return static_cast<int>(objects_.size());
  }
  // num must come from Reserve or Add: object n sits at index n - 1, and nothing checks the range.
  void Set(int num, std::string body) { objects_[static_cast<size_t>(num - 1)] = std::move(body); }
  int Add(std::string body) {
    int n = Reserve();
    Set(n, std::move(body));
    return n;
  }
  // Length counts just the bytes of data; the newline put before endstream is not part of it.
  static std::string Stream(const std::string& dict, const std::string& data) {
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
  }
  std::string Finish(int root) const {
    // The four bytes above 127 in the comment line mark the file as binary for tools that would
    // otherwise treat it as text.
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects_.size(); ++i) {
      // The offset is taken before the object is appended, so it points at the first digit of "N 0
      // obj".
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
    }
    size_t xref = out.size();
    // The count includes the free entry for object 0: three objects give "0 4", and the same
    // number goes into Size.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    // An entry must be exactly 20 bytes, because readers seek in the table by multiplication. The
    // space before the newline makes up the two-byte line end.
    for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects_.size() + 1, root, xref);
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

// Compresses n zero bytes while holding just 1 MiB of them, so a huge n costs time rather than
// memory for the input. With n = 0 the loop still runs once and gives a valid empty stream.
std::string deflateZeros(size_t n) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) throw std::runtime_error("deflateInit");
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buf(1 << 16, '\0');
  size_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    // Z_FINISH goes with the last chunk only. For 2.5 MiB the chunks are 1, 1 and 0.5 MiB, and the
    // third one ends the stream.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(chunk);
    // A completely filled buffer means that deflate may have more to give, so it is called again;
    // space left over means this chunk is used up.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string MakePDF(const std::vector<TestPage>& pages) {
  Builder b;
  // Pages name the tree as their parent and the tree lists the pages, so its number must exist
  // before either body can be written.
  int catalog = b.Reserve();
  int tree = b.Reserve();
  std::string kids;
  for (const auto& p : pages) {
    int content = b.Add(Builder::Stream("", p.content));
    std::string rotate = p.rotate ? fmt::format(" /Rotate {}", p.rotate) : "";
    int page =
        b.Add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}]{} /Contents {} 0 R "
                          "/Resources {} >>",
                          tree, p.width, p.height, rotate, content, p.resources));
    // Content and page objects alternate after the two reserved ones, so two pages give "4 0 R 6 0
    // R ". An empty list leaves Kids empty and Count 0.
    kids += fmt::format("{} 0 R ", page);
  }
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  return b.Finish(catalog);
}

// Work grows tenfold with each level while the file grows by one object: depth 3 needs four forms
// and paints the square 1000 times. Depth 0 paints it once.
std::string MakeSlowPDF(int depth) {
  Builder b;
  int catalog = b.Reserve();
  int tree = b.Reserve();
  int prev =
      b.Add(Builder::Stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 1 1 re f"));
  for (int level = 1; level <= depth; ++level) {
    std::string draws;
    for (int i = 0; i < 10; ++i) draws += "/X Do\n";
    // Every level can use the same name X, since each form's own resources bind it to the form one
    // level below.
    prev = b.Add(Builder::Stream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 10 10] "
                                             "/Resources << /XObject << /X {} 0 R >> >>",
                                             prev),
                                 draws));
  }
  int content = b.Add(Builder::Stream("", "/X Do"));
  int page =
      b.Add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 595 842] /Contents {} 0 R "
                        "/Resources << /XObject << /X {} 0 R >> >> >>",
                        tree, content, prev));
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", page));
  return b.Finish(catalog);
}

std::string MakeFontBombPDF(size_t inflated) {
  Builder b;
  int catalog = b.Reserve();
  int tree = b.Reserve();
  int file = b.Add(Builder::Stream("/Filter /FlateDecode", deflateZeros(inflated)));
  int descriptor = b.Add(fmt::format(
      "<< /Type /FontDescriptor /FontName /Bomb /Flags 32 /FontBBox [0 0 1000 1000] "
      "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 {} 0 R >>",
      file));
  int font = b.Add(
      fmt::format("<< /Type /Font /Subtype /TrueType /BaseFont /Bomb /FirstChar 32 /LastChar 126 "
                  "/FontDescriptor {} 0 R >>",
                  descriptor));
  // Showing text with F makes the page depend on the embedded font; a page that never used it
  // could be rendered without inflating the stream.
  int content = b.Add(Builder::Stream("", "BT /F 12 Tf 72 720 Td (Hello) Tj ET"));
  int page =
      b.Add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 595 842] /Contents {} 0 R "
                        "/Resources << /Font << /F {} 0 R >> >> >>",
                        tree, content, font));
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", page));
  return b.Finish(catalog);
}

std::string MakeOverCountedPDF(int claimed) {
  Builder b;
  int catalog = b.Reserve();
  int tree = b.Reserve();
  int content = b.Add(Builder::Stream("", "0 g 0 0 595 842 re f"));
  int page =
      b.Add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 595 842] /Contents {} 0 R "
                        "/Resources << >> >>",
                        tree, content));
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  // Kids holds a single page whatever Count says, so the two agree only when claimed is 1.
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count {} >>", page, claimed));
  return b.Finish(catalog);
}

// A reader that uses Count to skip branches looks for page index 1 inside the first branch, as 1
// is below 5, and finds just one child there. The second page hangs directly under the root.
std::string MakeMissingPagePDF() {
  Builder b;
  int catalog = b.Reserve();
  int tree = b.Reserve();
  int branch = b.Reserve();
  int content = b.Add(Builder::Stream("", "0 g 0 0 595 842 re f"));
  auto page = [&](int parent) {
    return b.Add(
        fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 595 842] /Contents {} 0 R "
                    "/Resources << >> >>",
                    parent, content));
  };
  int first = page(branch);
  int second = page(tree);
  b.Set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.Set(branch,
        fmt::format("<< /Type /Pages /Parent {} 0 R /Kids [{} 0 R] /Count 5 >>", tree, first));
  b.Set(tree, fmt::format("<< /Type /Pages /Kids [{} 0 R {} 0 R] /Count 2 >>", branch, second));
  return b.Finish(catalog);
}

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "render-test-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X characters in place, so tmpl then holds the real
  // name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing; the error is dropped.
  std::filesystem::remove_all(dir, ec);
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << data;
  // Closing flushes the buffered data, so the check below also catches a write that fails late, as
  // well as a file that could not be opened.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace tarnwick::render::testing
