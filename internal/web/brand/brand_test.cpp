/*
 * Checks the embedded assets and the handler that serves them. The asset and icon tests read the
 * bytes directly and look for file signatures, sizes, transparency and marker texts, with a small
 * PNG reader for the images. Most handler tests call the handler in-process through get and a
 * response recorder, comparing what it sends with what Asset returns. The last test sends real
 * requests through a mux, a server and a loopback socket, which also covers the route pattern.
 */
#include "internal/web/brand/brand.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/mux.h"
#include "internal/http/test_recorder.h"
#include "internal/http/server.h"
#include "internal/net/tcp.h"

namespace tarnwick::web::brand {
namespace {

// Calls the handler without a mux in between, so the path arrives with its "/static/" prefix and
// the handler has to strip it itself.
http::ResponseRecorder get(const http::Handler& h, std::string_view path,
                           std::string_view method = "GET") {
  http::ResponseRecorder w;
  auto r = http::NewTestRequest(method, path);
  h(w, r);
  return w;
}

// The width, height, colour type and whether a tRNS chunk gives a palette
// or grey image transparency.
struct PNGInfo {
  uint32_t w = 0, h = 0;
  // Stays -1 when pngInfo rejects the data. Width and height are then still 0, so the size checks
  // fail as well.
  int colorType = -1;
  bool trns = false;
};

// Takes the size and colour type from fixed offsets, then walks the chunks looking for tRNS. The
// 33 byte minimum is the 8 byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data and
// 4 checksum. Shorter data, or data with another signature, gives the default record.
PNGInfo pngInfo(std::string_view png) {
  PNGInfo info;
  if (png.size() < 33 || !png.starts_with("\x89PNG\r\n\x1a\n")) return info;
  // PNG integers are big-endian, hence ntohl. The copy through memcpy avoids reading a uint32_t
  // from an address that may not be aligned. Callers must make sure that four bytes are left at
  // this offset.
  auto be32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, png.data() + at, 4);
    return ntohl(v);
  };
  // IHDR data starts at 16, after the signature (8), the chunk length (4) and its type (4). Width
  // is at 16, height at 20, bit depth at 24 and colour type at 25.
  info.w = be32(16);
  info.h = be32(20);
  info.colorType = static_cast<unsigned char>(png[25]);
  // The condition keeps both the length and the type of the next chunk inside the data before they
  // are read.
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t len = be32(at);
    std::string_view type = png.substr(at + 4, 4);
    if (type == "tRNS") info.trns = true;
    // The length field counts only the data, so 12 more bytes cover length, type and checksum:
    // IHDR with 13 data bytes moves from 8 to 33. A length pointing past the end simply ends the
    // loop.
    at += 12 + static_cast<size_t>(len);
  }
  return info;
}

// Colour types 4 (grey) and 6 (RGB) carry an alpha channel; the others can only be transparent
// through a tRNS chunk.
bool hasAlpha(const PNGInfo& i) { return i.colorType == 4 || i.colorType == 6 || i.trns; }

TEST(AssetsTest, FolderHoldsTheThirteenFiles) {
  std::vector<std::string_view> want = {"OFL-PlusJakartaSans.txt",
                                        "OFL.txt",
                                        "PlusJakartaSans-VF.woff2",
                                        "ScheherazadeNew-Bold.woff2",
                                        "ScheherazadeNew-Regular.woff2",
                                        "apple-touch-icon.png",
                                        "favicon-32.png",
                                        "icon-128.png",
                                        "icon-48.png",
                                        "icon-512.png",
                                        "tarnwick-favicon.svg",
                                        "tarnwick-logo-dark.svg",
                                        "tarnwick-logo.svg"};
  // Compares order as well as content, and the order is by byte value: capitals come before small
  // letters, "-" before ".", and "icon-128" before "icon-48" because "1" sorts before "4". A new
  // asset has to be added to the list at its sorted place.
  EXPECT_EQ(AssetNames(), want);
  // The public names are plain strings, so a misspelt one would compile and pass the allow check,
  // yet have no bytes to serve.
  for (const auto& name : PublicAssets()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Asset(name).has_value());
  }
  EXPECT_EQ(PublicAssets().size(), 9u);
}

TEST(AssetsTest, ImagesHaveTheirSizesAndTransparency) {
  struct Case {
    std::string_view name;
    uint32_t size;
    bool alpha;
  } cases[] = {
      {"icon-48.png", 48, true},
      {"icon-128.png", 128, true},
      {"icon-512.png", 512, true},
      {"favicon-32.png", 32, true},
      {"apple-touch-icon.png", 180, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = Asset(c.name);
    ASSERT_TRUE(data);
    PNGInfo i = pngInfo(*data);
    EXPECT_EQ(i.w, c.size);
    EXPECT_EQ(i.h, c.size);
    EXPECT_EQ(hasAlpha(i), c.alpha) << "colour type " << i.colorType;
  }
  for (std::string_view svg :
       {"tarnwick-logo.svg", "tarnwick-logo-dark.svg", "tarnwick-favicon.svg"}) {
    SCOPED_TRACE(svg);
    auto data = Asset(svg);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_NE(data->find("<title id=\"t\">Tarnwick</title>"), std::string_view::npos);
  }
  // The loop above has already stopped the test if one of these files were absent, so the results
  // can be dereferenced here. The two colours tell the light logo from the dark one, which would
  // catch swapped files.
  EXPECT_NE(Asset("tarnwick-logo.svg")->find("viewBox=\"0 0 306.1 64\""), std::string_view::npos);
  EXPECT_NE(Asset("tarnwick-logo.svg")->find("#1A853B"), std::string_view::npos);
  EXPECT_NE(Asset("tarnwick-logo-dark.svg")->find("#43C565"), std::string_view::npos);
  for (std::string_view font : {"PlusJakartaSans-VF.woff2", "ScheherazadeNew-Regular.woff2",
                                "ScheherazadeNew-Bold.woff2"}) {
    SCOPED_TRACE(font);
    // "wOF2" is the signature that opens a WOFF2 file.
    EXPECT_TRUE(Asset(font)->starts_with("wOF2"));
  }
  for (std::string_view ofl : {"OFL.txt", "OFL-PlusJakartaSans.txt"}) {
    SCOPED_TRACE(ofl);
    EXPECT_NE(Asset(ofl)->find("SIL OPEN FONT LICENSE Version 1.1"), std::string_view::npos);
  }
}

TEST(IconTest, OnlyThreeSizes) {
  for (int size : {48, 128, 512}) {
    SCOPED_TRACE(size);
    auto png = Icon(size);
    ASSERT_TRUE(png);
    PNGInfo i = pngInfo(*png);
    EXPECT_EQ(i.w, static_cast<uint32_t>(size));
    EXPECT_EQ(i.h, static_cast<uint32_t>(size));
  }
  // 32 and 180 are sizes of other embedded images, the favicon and the touch icon, which Icon must
  // not return.
  for (int size : {0, 32, 64, 180, -48}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Icon(size));
  }
}

TEST(HandlerTest, ServesEveryPublicAssetWithItsType) {
  http::Handler pub = Handler(PublicAssets());
  http::Handler admin = Handler();
  struct Case {
    std::string_view name, type;
  } cases[] = {
      {"PlusJakartaSans-VF.woff2", "font/woff2"},
      {"ScheherazadeNew-Regular.woff2", "font/woff2"},
      {"ScheherazadeNew-Bold.woff2", "font/woff2"},
      {"OFL.txt", "text/plain; charset=utf-8"},
      {"OFL-PlusJakartaSans.txt", "text/plain; charset=utf-8"},
      {"tarnwick-logo.svg", "image/svg+xml"},
      {"tarnwick-favicon.svg", "image/svg+xml"},
      {"favicon-32.png", "image/png"},
      {"apple-touch-icon.png", "image/png"},
  };
  for (const auto& c : cases) {
    // Public names must be answered alike with and without an allow set. Looping over pointers
    // lets the trace tell the two handlers apart by address.
    for (const auto* h : {&pub, &admin}) {
      SCOPED_TRACE(std::string(c.name) + (h == &pub ? " public" : " admin"));
      auto w = get(*h, "/static/" + std::string(c.name));
      EXPECT_EQ(w.Code(), 200);
      EXPECT_EQ(w.Result().Get("Content-Type"), c.type);
      EXPECT_EQ(w.Result().Get("Cache-Control"), "public, max-age=86400");
      EXPECT_EQ(w.Result().Get("Content-Length"), std::to_string(Asset(c.name)->size()));
      EXPECT_EQ(w.Body(), *Asset(c.name));
    }
  }
}

TEST(HandlerTest, RefusedNamesGetAnEmptyNotFound) {
  http::Handler pub = Handler(PublicAssets());
  http::Handler admin = Handler();
  struct Case {
    std::string_view path;
    // The flags mean the empty 404 given by the name check, not any 404: the admin side also
    // answers 404 for a name it accepts but cannot find.
    bool publicRefuses, adminRefuses;
  } cases[] = {
      {"/static/tarnwick-logo-dark.svg", true, false},
      {"/static/icon-512.png", true, false},
      {"/static/icon-48.png", true, false},
      {"/static/", true, true},
      {"/static/fonts/x.woff2", true, true},
      {"/static/a/tarnwick-logo.svg", true, true},
      {"/static/OFL.TXT", true, false},  // the admin side then finds no file
      {"/static/nothing.png", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = get(pub, c.path);
    if (c.publicRefuses) {
      EXPECT_EQ(w.Code(), 404);
      EXPECT_EQ(w.Result().Get("Content-Length"), "0");
      EXPECT_EQ(w.Body(), "");
      // A refusal must not carry the one day cache lifetime that served files get.
      EXPECT_EQ(w.Result().Get("Cache-Control"), "");
    }
    auto a = get(admin, c.path);
    if (c.adminRefuses) {
      EXPECT_EQ(a.Code(), 404);
      EXPECT_EQ(a.Result().Get("Content-Length"), "0");
      EXPECT_EQ(a.Body(), "");
    } else if (Asset(c.path.substr(8))) {
      EXPECT_EQ(a.Code(), 200);
      EXPECT_EQ(a.Result().Get("Cache-Control"), "public, max-age=86400");
    } else {
      // No such file: the static-file answer with its short text.
      EXPECT_EQ(a.Code(), 404);
      EXPECT_EQ(a.Body(), "404 page not found\n");
    }
  }
}

TEST(HandlerTest, HonoursByteRangesAndHead) {
  http::Handler h = Handler(PublicAssets());
  http::ResponseRecorder w;
  auto r = http::NewTestRequest("GET", "/static/OFL.txt");
  r.header.Set("Range", "bytes=0-9");
  h(w, r);
  EXPECT_EQ(w.Code(), 206);
  // Both ends of a byte range are inclusive, so 0-9 asks for ten bytes.
  EXPECT_EQ(w.Body(), Asset("OFL.txt")->substr(0, 10));
  EXPECT_EQ(w.Result().Get("Content-Range"),
            "bytes 0-9/" + std::to_string(Asset("OFL.txt")->size()));

  auto head = get(h, "/static/tarnwick-logo.svg", "HEAD");
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "");
  // HEAD still announces the full size although no body follows.
  EXPECT_EQ(head.Result().Get("Content-Length"),
            std::to_string(Asset("tarnwick-logo.svg")->size()));
}

// The handler mounted as the public side mounts it, on a real listener.
TEST(HandlerTest, ServesOverLoopbackWhenMounted) {
  auto mux = std::make_shared<http::ServeMux>();
  ASSERT_TRUE(mux->Handle("GET /static/", Handler(PublicAssets())));
  // Port 0 lets the system pick a free port, so the test cannot clash with another listener; Addr
  // then supplies the real one for the URLs.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::shared_ptr<net::Listener> l = std::move(*ln);
  std::string base = "http://" + l->Addr();
  http::Server srv(http::HandlerOf(mux));
  // Serve occupies its thread until the server is closed, so it cannot run on the one that sends
  // the requests.
  std::thread serving([&] { (void)srv.Serve(l); });

  http::Client client;
  auto ctx = base::Context::Background();
  auto ok = client.Get(ctx, base + "/static/favicon-32.png");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->statusCode, 200);
  EXPECT_EQ(ok->header.Get("Content-Type"), "image/png");
  auto body = ok->ReadBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, *Asset("favicon-32.png"));
  ok->Close();

  auto refused = client.Get(ctx, base + "/static/icon-512.png");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusCode, 404);
  EXPECT_EQ(refused->contentLength, 0);
  refused->Close();

  (void)srv.Close();
  // Close has to come first, since it is what makes Serve return. The thread uses srv and l by
  // reference and so must end before they go out of scope.
  serving.join();
}

}  // namespace
}  // namespace tarnwick::web::brand
