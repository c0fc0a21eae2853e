/*
 * Checks how discovery turns the things a host says about itself into a Found record, or into none
 * when the host does not look like a printer. The text helpers run on plain tables of input and
 * expected output. The IPP tests replace Options::identify with a lambda, so their answers come
 * from memory, while the ~HI, raw port and page title tests talk to small servers on loopback.
 * Options get their test values first and then go through withDefaults. What a server handler
 * records is shared with the test body under a mutex.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/discovery/test_peers.h"
#include "internal/testutil/testutil.h"

namespace tarnwick::discovery {
namespace {

using testpeers::TCPServer;

TEST(TextTest, SplitMakeModel) {
  // The text is trimmed and cut at its first inner space: "  HP LaserJet  Pro M404 " gives "HP"
  // and "LaserJet  Pro M404", with the double space inside the model kept. A single word is all
  // make and no model.
  struct {
    std::string in, make, model;
  } cases[] = {{"", "", ""},
               {"   ", "", ""},
               {"Zebra", "Zebra", ""},
               {"  HP LaserJet  Pro M404 ", "HP", "LaserJet  Pro M404"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [m, d] = splitMakeModel(c.in);
    EXPECT_EQ(m, c.make);
    EXPECT_EQ(d, c.model);
  }
}

TEST(TextTest, CleanText) {
  // One character over the limit of 100, so exactly one 'a' must go.
  std::string long101(101, 'a');
  // A run of white space, control characters or no-break spaces becomes one space, and an invalid
  // byte becomes U+FFFD. The cut at 100 comes after the trimming, so 99 letters plus " b" keep
  // their space at the end. It counts characters, not bytes: the two-byte \xc3\xa9 and 99 letters
  // 'e' make 101 bytes but 100 characters. Literals are split after a hex escape because the
  // escape would swallow a following hex digit, such as the b of "break".
  struct {
    std::string in, want;
  } cases[] = {
      {"  a\tb\r\nc  ", "a b c"},
      {"ctl\x01\x7f"
       "x",
       "ctl x"},
      {"no\xc2\xa0"
       "break",
       "no break"},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},
      {long101, std::string(100, 'a')},
      {std::string(99, 'a') + " b", std::string(99, 'a') + " "},
      {std::string(120, 'e').replace(0, 2, "\xc3\xa9"), "\xc3\xa9" + std::string(99, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(cleanText(c.in), c.want);
  }
}

TEST(TextTest, PageTitle) {
  // Tag names match in either case and may carry attributes, and the first title wins. Named,
  // decimal and hex references are resolved, but an unknown one (&bogus;) and a lone & stay as
  // written. A title without its closing tag counts as no title, and the 100 character limit of
  // cleanText holds here too. The last row pins that an opening tag merely starting with "title"
  // is accepted.
  struct {
    std::string html, want;
  } cases[] = {
      {"<html><head><TITLE lang=en>Node\n   Exporter</title>", "Node Exporter"},
      {"<title>Tom &amp; Jerry&#39;s &#x41;&lt;&gt; &bogus; &</title><title>second</title>",
       "Tom & Jerry's A<> &bogus; &"},
      {"<title>" + std::string(150, 'x') + "</title>", std::string(100, 'x')},
      {"<title>unclosed", ""},
      {"no title at all", ""},
      {"<titlebar>x</title>", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(pageTitle(c.html), c.want);
  }
}

TEST(TextTest, ZebraAndNonPrinterWords) {
  // A model name counts only at the start of a word and with a digit after its letters: "Model
  // ZT230" matches, while "AZD420" and "ZDX" do not. Letter case does not matter.
  struct {
    std::string text;
    bool zebra, nonPrinter;
  } cases[] = {{"ZTC ZD420-203dpi ZPL", true, false},
               {"zd420", true, false},
               {"Model ZT230", true, false},
               {"AZD420", false, false},
               {"ZDX", false, false},
               {"ZEBRA", true, false},
               {"HP LaserJet", false, false},
               {"Node Exporter", false, true},
               {"Grafana", false, true},
               {"my node_exporter", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looksZebra(c.text), c.zebra);
    EXPECT_EQ(looksNonPrinter(c.text), c.nonPrinter);
  }
  // isZebra judges a make, not free text, so a bare model name that looksZebra accepts is refused
  // here.
  EXPECT_TRUE(isZebra("Zebra Technologies"));
  EXPECT_FALSE(isZebra("ZD420"));
}

TEST(HITest, ParseHI) {
  // The model is the trimmed text between STX and the first comma. STX, the comma, some text after
  // it and ETX must all be present, and the model must not be blank; bytes before STX or after ETX
  // are ignored. So "\x02ZD420,\x03" fails for having nothing after the comma.
  struct {
    std::string reply;
    std::optional<std::string> model;
  } cases[] = {
      {"\x02ZD420-203dpi,V84.20.18Z,8,8192KB\x03", "ZD420-203dpi"},
      {"noise\x02 ZT230 ,V1\x03trailing", "ZT230"},
      {"\x02ZD420-203dpi\x03", std::nullopt},
      {"\x02ZD420,\x03", std::nullopt},
      {"\x02 ,V1\x03", std::nullopt},
      {"\x02ZD420,V1", std::nullopt},
      {"ZD420,V1\x03", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.reply));
    EXPECT_EQ(parseHI(c.reply), c.model);
  }
}

Options loopbackOpts() {
  Options o;
  // Short, because the silent peer below makes queryHI wait this time out in full.
  o.hiTimeout = std::chrono::milliseconds(300);
  return withDefaults(o);
}

TEST(HITest, QueryHIAnswerSilenceAndStreams) {
  TW_PRIVATE_NETWORK();
  std::string seen;
  std::mutex mu;
  // Keeps the first bytes received, so the test can require exactly "~HI" with no line ending, and
  // then sends a complete reply.
  TCPServer zpl([&](net::Conn& c) {
    char buf[16];
    auto n = c.Read(std::span<char>(buf, sizeof buf));
    if (!n) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.assign(buf, *n);
    }
    (void)c.Write("\x02ZD420-203dpi,V84.20.18Z,8,8192KB\x03\r\n");
    testpeers::drain(c);
  });
  TCPServer silent([](net::Conn& c) { testpeers::drain(c); });
  // Offers up to 100 * 200 = 20000 bytes with no ETX, far more than queryHI may take. A failed
  // write ends the handler once the other side has gone.
  TCPServer stream([](net::Conn& c) {
    std::string chunk(200, 'z');
    for (int i = 0; i < 100; i++)
      if (!c.Write(chunk)) return;
  });
  ASSERT_TRUE(zpl.ok() && silent.ok() && stream.ok());
  auto ctx = base::Context::Background();
  Options o = loopbackOpts();
  EXPECT_EQ(parseHI(queryHI(ctx, "127.0.0.1:" + std::to_string(zpl.port()), o)), "ZD420-203dpi");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, "~HI");
  }
  // A host that accepts and never answers: nothing, after hiTimeout.
  EXPECT_EQ(queryHI(ctx, "127.0.0.1:" + std::to_string(silent.port()), o), "");
  // A stream without ETX stops at 1024 bytes or more.
  auto got = queryHI(ctx, "127.0.0.1:" + std::to_string(stream.port()), o);
  // The size can pass 1024 because the last read may carry more than was still needed; the test
  // allows an excess of up to 255 bytes.
  EXPECT_GE(got.size(), 1024u);
  EXPECT_LT(got.size(), 1024u + 256u);
  // Nothing listening.
  EXPECT_EQ(queryHI(ctx, "127.0.0.1:" + std::to_string(testutil::FreePort()), o), "");
  // The caller's context ends a silent exchange at once.
  auto [c2, cancel] = base::WithCancel(ctx);
  // With an hour to wait, hiTimeout cannot be what ends the next call, so only the cancel can.
  o.hiTimeout = std::chrono::hours(1);
  // The 100 ms delay gives queryHI time to connect and start waiting before the cancel. The thread
  // must be joined before cancel goes out of scope, and the check in between is an EXPECT so that
  // a failure still reaches the join.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  EXPECT_EQ(queryHI(c2, "127.0.0.1:" + std::to_string(silent.port()), o), "");
  t.join();
}

TEST(IdentifyIPPTest, PathsDeviceIDAndLanguage) {
  struct Case {
    std::string name;
    std::map<std::string, printers::Info> answers;  // by path
    bool ok;
    // The defaults let a row stop early: fields left out are expected to be empty, and the
    // language to be "pdf".
    std::string uri{}, nameOut{}, make{}, model{}, serial{}, lang = "pdf";
  };
  auto info = [](std::string mm, std::string id, std::vector<std::string> formats = {}) {
    printers::Info i;
    i.MakeAndModel = std::move(mm);
    i.DeviceID = std::move(id);
    for (auto& f : formats) i.Caps.Formats.push_back(f);
    return i;
  };
  // The device id outranks the make-and-model text, even when it is incomplete: "MFG:Acme;" leaves
  // the model empty instead of taking "Big Model" from the text. The name falls back from that
  // text to make plus model, then to the host. In the "X Y" row the make is not Zebra, so the
  // document format alone must bring "zpl".
  std::vector<Case> cases = {
      {"only /ipp",
       {{"/ipp", info("Acme One", "")}},
       true,
       "ipp://10.0.0.5:631/ipp",
       "Acme One",
       "Acme",
       "One"},
      {"both paths: /ipp/print wins",
       {{"/ipp", info("B", "")}, {"/ipp/print", info("Acme One", "")}},
       true,
       "ipp://10.0.0.5:631/ipp/print",
       "Acme One",
       "Acme",
       "One"},
      {"MFG without MDL leaves the model empty",
       {{"/ipp/print", info("Acme Big Model", "MFG:Acme;")}},
       true,
       "ipp://10.0.0.5:631/ipp/print",
       "Acme Big Model",
       "Acme",
       ""},
      {"device id only: name from make and model",
       {{"/ipp/print", info("", "MFG:Zebra;MDL:ZD420;SN:ABC1;CMD:ZPL,EPL;")}},
       true,
       "ipp://10.0.0.5:631/ipp/print",
       "Zebra ZD420",
       "Zebra",
       "ZD420",
       "ABC1",
       "zpl"},
      {"nothing at all: the host",
       {{"/ipp/print", info("", "")}},
       true,
       "ipp://10.0.0.5:631/ipp/print",
       "10.0.0.5"},
      {"a ZPL document format",
       {{"/ipp/print", info("X Y", "", {"application/vnd.zebra-zpl"})}},
       true,
       "ipp://10.0.0.5:631/ipp/print",
       "X Y",
       "X",
       "Y",
       "",
       "zpl"},
      {"neither path", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // Answers only for the exact URI of a listed path and fails for the rest, so a wrong scheme,
    // host, port or path shows up as a printer not found.
    o.identify = [&](const base::Context&, const std::string& uri) -> base::Result<printers::Info> {
      for (const auto& [path, i] : c.answers)
        if (uri == "ipp://10.0.0.5:631" + path) return i;
      return base::Fail(base::NewError("ipp: HTTP 404 Not Found"));
    };
    auto f =
        identifyIPP(base::Context::Background(), "10.0.0.5", 631, "ipp", "scan", withDefaults(o));
    // Must be an ASSERT: the lines below read through f, which is empty in the "neither path" row.
    ASSERT_EQ(f.has_value(), c.ok);
    if (!f) continue;
    EXPECT_EQ(f->URI, c.uri);
    EXPECT_EQ(f->Name, c.nameOut);
    EXPECT_EQ(f->Make, c.make);
    EXPECT_EQ(f->Model, c.model);
    EXPECT_EQ(f->Serial, c.serial);
    EXPECT_EQ(f->Lang, c.lang);
    EXPECT_EQ(f->Conn, "ipp");
    EXPECT_EQ(f->Source, "scan");
    EXPECT_EQ(f->Ident, "");
  }
}

TEST(IdentifyIPPTest, EndedContextStopsBeforeTheSecondPath) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  Options o;
  // Cancels the context from inside the first attempt and then fails. identifyIPP would normally
  // go on to its second path, so a count of 1 proves that it looks at the context in between.
  o.identify = [&](const base::Context&, const std::string&) -> base::Result<printers::Info> {
    calls++;
    cancel();
    return base::Fail(base::NewError("refused"));
  };
  EXPECT_FALSE(identifyIPP(ctx, "10.0.0.5", 631, "ipp", "scan", withDefaults(o)));
  EXPECT_EQ(calls, 1);
}

// Raw identification against real sockets on loopback: an SNMP agent, a web
// page on the web port and a service on the raw port itself, which is never
// connected to (a printer prints whatever it is sent).
struct RawHost {
  // A null pointer means that the host has no such service.
  std::unique_ptr<testpeers::UDPResponder> snmp;
  std::unique_ptr<TCPServer> web;
  std::unique_ptr<TCPServer> raw;
  // A missing service gets a free port instead, where no test peer answers. The raw port is not an
  // option; the test hands it to identifyRaw itself. Set the peers before calling this, since
  // their ports are read here.
  Options opts() {
    Options o;
    o.snmpPort = snmp ? snmp->port() : testutil::FreePort();
    o.httpPort = web ? web->port() : testutil::FreePort();
    return withDefaults(o);
  }
};

std::unique_ptr<testpeers::UDPResponder> agent(std::string dev) {
  // dev is captured by value because the handler outlives this call.
  return std::make_unique<testpeers::UDPResponder>([dev](const std::string& req) {
    // The request id sits at a fixed place in our own request: echo it.
    auto m = parseTLV(req);
    // Walks down the request: inside the outer sequence come the version, the community and the
    // PDU, each found in the rest of the one before, and the PDU begins with the request id. The
    // pieces are views into req and are valid only as long as it is.
    auto v = parseTLV(m->content);
    auto c = parseTLV(v->rest);
    auto p = parseTLV(c->rest);
    auto r = parseTLV(p->content);
    // Writes the length as one byte, which BER allows only up to 127. The descriptions used here
    // are short enough for the whole nested message to stay below that; a much longer one would
    // need the long form.
    auto t = [](uint8_t tag, std::string_view s) {
      return std::string(1, static_cast<char>(tag)) + static_cast<char>(s.size()) + std::string(s);
    };
    std::string bind = t(0x30, t(0x06, encodeOID(kOIDDevDescr)) + t(0x04, dev));
    // Request id, error status 0, error index 0, then the list of bindings. The zeros are built
    // with std::string(1, '\0') because the literal "\0" would turn into an empty view.
    std::string pdu = t(0x02, r->content) + t(0x02, std::string(1, '\0')) +
                      t(0x02, std::string(1, '\0')) + t(0x30, bind);
    // Version value 1 means SNMP v2c, and tag 0xa2 marks a GetResponse.
    return std::vector<std::string>{t(0x30, t(0x02, "\x01") + t(0x04, "public") + t(0xa2, pdu))};
  });
}

TEST(IdentifyRawTest, Table) {
  TW_PRIVATE_NETWORK();
  const std::string exporter = "<html><title>Node Exporter</title></html>";
  // What a raw printer on the raw port was sent: nothing, ever.
  std::mutex mu;
  std::string printed;
  // Stands in for a printer: it keeps whatever arrives until the connection ends, and sends
  // nothing back.
  auto sink = [&](net::Conn& c) {
    char buf[256];
    for (;;) {
      auto n = c.Read(std::span<char>(buf, sizeof buf));
      if (!n) return;
      std::lock_guard<std::mutex> lock(mu);
      printed.append(buf, *n);
    }
  };
  struct Case {
    std::string name;
    // A function rather than a finished host, so that a row's servers start only when its turn
    // comes and are gone before the next row.
    std::function<RawHost()> make;
    bool offered;
    std::string nameOut{}, make_{}, lang = "pdf";
    // Looked at only in rows that have a web server.
    bool webAsked = true;
  };
  std::vector<Case> cases = {
      {"SNMP says Zebra: the page is not fetched",
       [&] {
         RawHost h;
         h.snmp = agent("ZTC ZD420-203dpi ZPL");
         h.web = std::make_unique<TCPServer>(testpeers::httpPage(exporter));
         return h;
       },
       true, "ZTC ZD420-203dpi ZPL", "Zebra", "zpl", false},
      {"page title Node Exporter on the web port, SNMP silent: not offered",
       [&] {
         RawHost h;
         h.web = std::make_unique<TCPServer>(testpeers::httpPage(exporter));
         return h;
       },
       false},
      {"a web server on the raw port itself is not asked: offered by its address",
       [&] {
         RawHost h;
         // The exporter title would rule this host out, so being offered under its address shows
         // that the page was not read.
         h.raw = std::make_unique<TCPServer>(testpeers::httpPage(exporter));
         return h;
       },
       true, "127.0.0.1"},
      {"a redirect with its own title is not followed",
       [&] {
         RawHost h;
         // The title on the 302 page itself is what counts: "Grafana" is enough to drop the host,
         // with no need to go to /login.
         h.web = std::make_unique<TCPServer>(
             testpeers::httpPage("<title>Grafana</title>", "Location: /login\r\n", "302 Found"));
         return h;
       },
       false},
      {"a Zebra title wins the name",
       [&] {
         RawHost h;
         h.web = std::make_unique<TCPServer>(testpeers::httpPage("<title>Zebra ZT230</title>"));
         return h;
       },
       true, "Zebra ZT230", "Zebra", "zpl"},
      {"nothing answers: a raw printer named by its address", [&] { return RawHost{}; }, true,
       "127.0.0.1"},
      {"a silent raw port (a real printer) with nothing else",
       [&] {
         RawHost h;
         h.raw = std::make_unique<TCPServer>([&](net::Conn& c) { sink(c); });
         return h;
       },
       true, "127.0.0.1"},
      {"SNMP description of another printer: the raw port is not asked",
       [&] {
         RawHost h;
         h.snmp = agent("HP LaserJet 4250");
         h.raw = std::make_unique<TCPServer>(testpeers::httpPage(exporter));
         return h;
       },
       true, "HP LaserJet 4250"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHost h = c.make();
    Options o = h.opts();
    int rawPort = h.raw ? h.raw->port() : testutil::FreePort();
    auto f = identifyRaw(base::Context::Background(), "127.0.0.1", rawPort, o);
    ASSERT_EQ(f.has_value(), c.offered);
    if (h.web) {
      // Compares both ways: a server that should be asked must have had a connection, and one that
      // should be left alone must have had none.
      EXPECT_EQ(h.web->accepted() > 0, c.webAsked);
    }
    if (h.raw) {
      // Stricter than checking for printed bytes, as a connection that sends nothing fails too.
      EXPECT_EQ(h.raw->accepted(), 0) << "the printing port was connected to";
    }
    if (!f) continue;
    EXPECT_EQ(f->Name, c.nameOut);
    EXPECT_EQ(f->Make, c.make_);
    EXPECT_EQ(f->Lang, c.lang);
    EXPECT_EQ(f->Conn, "raw9100");
    EXPECT_EQ(f->URI, "raw://127.0.0.1:" + std::to_string(rawPort));
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(printed.empty()) << base::Quote(printed);
    }
  }
}

TEST(PageTitleTest, GzipBodyAndLimit) {
  TW_PRIVATE_NETWORK();
  std::string html =
      "<html><title>Packed &amp; sent</title>" + std::string(200000, ' ') + "</html>";
  // compressBound allows for the zlib wrapper. The gzip header and trailer are a little longer,
  // and the 64 spare bytes cover them so that a single deflate call can finish.
  uLongf n = compressBound(html.size()) + 64;
  std::string gz(n, '\0');
  // The zeroed struct leaves the allocator fields null, which makes zlib use its own; deflateInit2
  // reads them.
  z_stream z{};
  // Adding 16 to the window bits asks for a gzip wrapper instead of a zlib one, to match the
  // Content-Encoding header sent below.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(html.data());
  z.avail_in = static_cast<uInt>(html.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  // avail_out is the space left over, so this cuts the buffer to the bytes written. Zero bytes
  // left at the end would be sent as part of the body.
  gz.resize(gz.size() - z.avail_out);
  deflateEnd(&z);
  TCPServer web(testpeers::httpPage(gz, "Content-Encoding: gzip\r\n"));
  ASSERT_TRUE(web.ok());
  // The page unpacks to more than 200000 bytes, well over the 65536 limit, but its title stands at
  // the start and must still be found.
  EXPECT_EQ(httpPageTitle(base::Context::Background(), "127.0.0.1", web.port(), withDefaults({})),
            "Packed & sent");
  // A page whose title comes after the first 65536 bytes has none for us.
  TCPServer late(testpeers::httpPage(std::string(70000, ' ') + "<title>late</title>"));
  // The 70000 spaces put the title 4464 bytes beyond the limit.
  EXPECT_EQ(httpPageTitle(base::Context::Background(), "127.0.0.1", late.port(), withDefaults({})),
            "");
  // A server that accepts and never answers: empty within the 3 s limit.
  TCPServer silent([](net::Conn& c) { testpeers::drain(c); });
  EXPECT_EQ(
      httpPageTitle(base::Context::Background(), "127.0.0.1", silent.port(), withDefaults({})), "");
}

}  // namespace
}  // namespace tarnwick::discovery
