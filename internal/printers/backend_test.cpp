/*
 * Checks how a stored printer is turned into a backend or refused, and the small predicates that
 * this choice and the retry decision rest on. Most tests are tables: each row holds an input and
 * the exact result, and SCOPED_TRACE names the row that fails. Refusals are compared by their
 * whole text, so rewording a message in the code means changing its row here. Nothing here calls
 * Print or needs a printer, because making a backend does no I/O.
 */
#include "internal/printers/backend.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/model/printer.h"
#include "internal/printers/ipp_internal.h"
#include "internal/printers/raw.h"
#include "internal/printers/usb_ipp.h"

namespace tarnwick::printers {
namespace {

// The name is fixed because the expected messages quote it. Fields not set here keep the model's
// defaults, and some rows rely on that: "raw port 0" sets only Host, and "raw no host" sets only
// Port.
model::Printer printer(std::string kind) {
  model::Printer p;
  p.Name = "Front desk";
  p.Kind = std::move(kind);
  return p;
}

// Fills Queue, where a usb-ipp printer keeps its identity, in the rows that must be refused for
// their URI or host and not for a missing identity.
constexpr std::string_view kUUID = "urn:uuid:11111111-2222-3333-4444-555555555555";

TEST(For, RefusesWithTheKindsMessages) {
  struct Case {
    std::string name;
    model::Printer p;
    std::string want;
  };
  // Builds a printer and lets the row's lambda change just the fields it is about, so that each
  // row of the const table stays one expression.
  auto with = [](std::string kind, auto fill) {
    model::Printer p = printer(std::move(kind));
    fill(p);
    return p;
  };
  const Case cases[] = {
      {"kind in capitals", with("IPP", [](auto& p) { p.URI = "ipp://h/ipp/print"; }),
       "printers: unknown printer kind \"IPP\""},
      {"empty kind", with("", [](auto&) {}), "printers: unknown printer kind \"\""},
      {"ipp http scheme", with("ipp", [](auto& p) { p.URI = "http://h:631/ipp/print"; }),
       "printers: \"http://h:631/ipp/print\" is not an ipp:// or ipps:// URI"},
      {"ipp no authority", with("ipp", [](auto& p) { p.URI = "ipp:/ipp/print"; }),
       "printers: \"ipp:/ipp/print\" is not an ipp:// or ipps:// URI"},
      {"ipp empty", with("ipp", [](auto&) {}), "printers: \"\" is not an ipp:// or ipps:// URI"},
      {"raw port 0", with("raw", [](auto& p) { p.Host = "10.0.0.9"; }),
       "printers: raw printer \"Front desk\" needs a host and port"},
      {"raw port 65536",
       with("raw",
            [](auto& p) {
              p.Host = "10.0.0.9";
              // One above the highest port. Narrowed to 16 bits before the range check, it would
              // become 0.
              p.Port = 65536;
            }),
       "printers: raw printer \"Front desk\" needs a host and port"},
      {"raw no host", with("raw", [](auto& p) { p.Port = 9100; }),
       "printers: raw printer \"Front desk\" needs a host and port"},
      {"usb-ipp http",
       with("usb-ipp",
            [](auto& p) {
              p.URI = "http://192.168.1.5:60000/ipp/print";
              p.Queue = std::string(kUUID);
            }),
       "printers: \"http://192.168.1.5:60000/ipp/print\" is not an ipp:// or ipps:// URI"},
      {"usb-ipp on the LAN",
       with("usb-ipp",
            [](auto& p) {
              // Scheme and identity are both acceptable here, which leaves the host as the only
              // ground for refusal.
              p.URI = "ipp://192.168.1.5:60000/ipp/print";
              p.Queue = std::string(kUUID);
            }),
       "printers: usb-ipp printer \"Front desk\" must be on this machine (localhost), not "
       "192.168.1.5"},
      {"usb-ipp on the LAN v6",
       with("usb-ipp",
            [](auto& p) {
              // The URI needs brackets around the IPv6 literal, but the message shows the host
              // without them, the form IsLoopbackHost takes.
              p.URI = "ipp://[fd00::5]:60000/ipp/print";
              p.Queue = std::string(kUUID);
            }),
       "printers: usb-ipp printer \"Front desk\" must be on this machine (localhost), not "
       "fd00::5"},
      {"usb-ipp no identity",
       with("usb-ipp", [](auto& p) { p.URI = "ipp://localhost:60000/ipp/print"; }),
       "printers: usb-ipp printer \"Front desk\" has no valid identity; add it again from "
       "“Printers found”"},
      {"usb-raw invalid", with("usb-raw", [](auto& p) { p.URI = "usb:04B8:0202:X"; }),
       "printers: usb-raw printer \"Front desk\" has no valid USB identity"},
      {"usb-raw valid", with("usb-raw", [](auto& p) { p.URI = "usb:04b8:0202:X1"; }),
       "printers: usb-raw printers are only supported on Linux"},
      {"system, no queue", with("system", [](auto& p) { p.Queue = ""; }),
       "printers: system printer \"Front desk\" has no valid queue"},
      {"system, comma", with("system", [](auto& p) { p.Queue = "Zebra,ZD420"; }),
       "printers: system printer \"Front desk\" has no valid queue"},
  };
  Env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = env.For(c.p);
    // Must be an ASSERT, since the next lines read b.error(), which only a failed result has. It
    // ends the whole test, so later rows are not tried.
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), c.want);
    // A refused setting must not count as permanent, or the queue would take the job for one that
    // no retry can help.
    EXPECT_FALSE(Permanent(b.error()));
  }
}

// For returns only the base type, so dynamic_cast shows which backend was made, and its accessor
// shows what it took from the printer.
TEST(For, BuildsTheBackendOfEachKind) {
  Env env;
  {
    model::Printer p = printer("ipp");
    // The scheme is accepted in capitals, and uri() must give the text back exactly as stored.
    p.URI = "IPPS://printer.lan/ipp/print";
    auto b = env.For(p);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    auto* ipp = dynamic_cast<ippBackend*>(b->get());
    ASSERT_NE(ipp, nullptr);
    EXPECT_EQ(ipp->uri(), p.URI);
  }
  {
    model::Printer p = printer("raw");
    // Stored without brackets; address() has to add them, or the port could not be told from the
    // last group of the IPv6 literal.
    p.Host = "fd00::5";
    p.Port = 65535;
    auto b = env.For(p);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    auto* raw = dynamic_cast<rawBackend*>(b->get());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->address(), "[fd00::5]:65535");
  }
  for (std::string uri : {"ipp://127.0.0.1:60000/ipp/print", "ipp://[::1]:60001/ipp/print",
                          "ipp://LOCALHOST/ipp/print", "ipps://127.9.9.9:60002/x"}) {
    SCOPED_TRACE(uri);
    model::Printer p = printer("usb-ipp");
    p.URI = uri;
    // An identity need not be a UUID; this other form passes as well.
    p.Queue = "ieee1284:Acme;Label+Pro";
    auto b = env.For(p);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_NE(dynamic_cast<usbIPPBackend*>(b->get()), nullptr);
  }
  // The factory value is the same For.
  model::Printer p = printer("raw");
  p.Host = "printer.lan";
  p.Port = 9100;
  // The factory refers back to env, which therefore has to live until the last call of f.
  auto f = env.Factory();
  auto b = f(p);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(dynamic_cast<rawBackend*>(b->get())->address(), "printer.lan:9100");
}

// Both edges of 1 to 65535 are tried from each side. A refusal is a null pointer, not an error, so
// a direct caller has to check for it.
TEST(ForRaw, RangeOfPorts) {
  EXPECT_EQ(ForRaw("", 9100), nullptr);
  EXPECT_EQ(ForRaw("h", 0), nullptr);
  EXPECT_EQ(ForRaw("h", -1), nullptr);
  EXPECT_EQ(ForRaw("h", 65536), nullptr);
  EXPECT_NE(ForRaw("h", 1), nullptr);
  EXPECT_NE(ForRaw("h", 65535), nullptr);
}

TEST(PartialError, TextIdentityAndDetail) {
  base::Error cause = base::NewError("printers: EndPage failed");
  base::Error err = PartialError::Make(1, 3, cause);
  EXPECT_EQ(err.Text(), "printers: 1 of 3 copies printed, then: printers: EndPage failed");
  EXPECT_TRUE(base::Is(err, ErrPartlyPrinted));
  // Errors match by identity, not by text: this holds because the very cause passed to Make stays
  // in the chain.
  EXPECT_TRUE(base::Is(err, cause));
  const PartialError* pe = base::As<PartialError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Done, 1);
  EXPECT_EQ(pe->Total, 3);
  EXPECT_EQ(pe->Err, cause);
  // Wrapped further, it is still found and still permanent.
  base::Error wrapped = base::Errorf("queue: job 7: {}", err);
  EXPECT_TRUE(Permanent(wrapped));
  EXPECT_NE(base::As<PartialError>(wrapped), nullptr);
  // Something inside the cause's own chain is found through it.
  base::Error deep = PartialError::Make(0, 2, base::Errorf("write: {}", base::ErrBrokenPipe));
  EXPECT_TRUE(base::Is(deep, base::ErrBrokenPipe));
}

TEST(Permanent, OnlyPartialPrintsAndRefusedRawDataOrFormats) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // "same text, other identity" copies the wording of ErrRawRefused into a new error and must stay
  // false, which rules out matching by text. The "nil" row shows that an empty error may be passed
  // and is not permanent.
  const Case cases[] = {
      {"partial", PartialError::Make(1, 3, base::NewError("x")), true},
      {"partly printed bare", ErrPartlyPrinted, true},
      {"raw refused wrapped twice",
       base::Errorf("printers: Zebra: {}",
                    base::Errorf("printers: StartDocPrinter: {}", ErrRawRefused)),
       true},
      {"raw refused bare", ErrRawRefused, true},
      {"format refused",
       base::WrapErrors("printers: CUPS queue \"q\" cannot take \"image/urf\" documents",
                        {ErrFormatRefused}),
       true},
      {"ipp status", base::NewError("ipp ipp://h/ipp/print: status 0x0507 server-error-busy"),
       false},
      {"connection refused",
       base::Errorf("raw 127.0.0.1:9: {}",
                    base::Errorf("dial tcp 127.0.0.1:9: connect: {}", base::ErrConnRefused)),
       false},
      {"same text, other identity", base::NewError(ErrRawRefused.Text()), false},
      {"nil", base::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Permanent(c.err), c.want);
  }
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},        {"LOCALHOST", true},        {"LocalHost", true},
      {"localhost.", false},      {"127.0.0.1", true},        {"127.255.3.4", true},
      {"127.1", false},           {"128.0.0.1", false},       {"::1", true},
      {"[::1]", false},           {"::1%lo", false},          {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false}, {"0:0:0:0:0:0:0:1", true},  {"::2", false},
      {"127.0.0.1:631", false},   {"127.000.000.001", false}, {"", false},
      {"ip6-localhost", false},   {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST(CheckIPPURI, Table) {
  struct Case {
    std::string uri;
    bool ok;
  };
  const Case cases[] = {
      {"ipp://h/ipp/print", true},     {"ipps://h:443/ipp/print", true},
      {"IPPS://h/ipp/print", true},    {"Ipp://h", true},
      {"ipp://[fd00::5]:631/x", true}, {"ipp:/ipp/print", false},
      {"ipp:///ipp/print", false},     {"http://h/ipp/print", false},
      {"ipp://h:x/ipp/print", false},  {"ipp://h h/ipp/print", false},
      {"h/ipp/print", false},          {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto st = checkIPPURI(c.uri);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().Text(),
                "printers: " + base::Quote(c.uri) + " is not an ipp:// or ipps:// URI");
    }
  }
}

// The match is a search for "zpl" inside the text in any letter case, so the bare word and longer
// MIME types both count, and an empty format does not.
TEST(IsZPL, Table) {
  EXPECT_TRUE(isZPL("application/x-zpl-label"));
  EXPECT_TRUE(isZPL("zpl"));
  EXPECT_TRUE(isZPL("ZPL"));
  EXPECT_TRUE(isZPL("application/vnd.ZPL"));
  EXPECT_FALSE(isZPL("application/pdf"));
  EXPECT_FALSE(isZPL(""));
}

}  // namespace
}  // namespace tarnwick::printers
