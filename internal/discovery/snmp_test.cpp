/*
 * Checks the SNMP client from its byte encoders up to a whole exchange over loopback UDP. Small
 * builders put together answers, good and broken, that go either straight to the decoder or out
 * through a test responder. The responder has to read the random request id out of the datagram it
 * received, because snmpDescr accepts no answer without it. The builders share encodeOID and
 * encodeRequestID with the client, so those two are also checked against fixed bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "internal/base/text.h"
#include "internal/discovery/internal.h"
#include "internal/discovery/test_peers.h"

namespace tarnwick::discovery {
namespace {

// Reads pairs of hex digits and skips spaces between them, so a space must not split a pair. A
// single digit left at the end is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// A separate writer for the tests, since the client's own is local to its source file. It also
// lets a test choose any tag, including ones the client never sends.
std::string tlv(uint8_t tag, std::string_view c) {
  std::string out(1, static_cast<char>(tag));
  if (c.size() < 128) {
    out += static_cast<char>(c.size());
  } else if (c.size() < 256) {
    out += "\x81";
    out += static_cast<char>(c.size());
  } else {
    out += "\x82";
    out += static_cast<char>(c.size() >> 8);
    out += static_cast<char>(c.size() & 0xff);
  }
  return out + std::string(c);
}

// The tag sets the kind of value: 0x04 is text the client keeps, while 0x80 and 0x81 with empty
// content say that the agent has no such object or instance.
std::string binding(std::string_view oid, uint8_t tag, std::string_view value) {
  return tlv(0x30, tlv(0x06, encodeOID(oid)) + tlv(tag, value));
}

// A GetResponse with the request id content given as bytes.
std::string response(std::string_view idContent, std::string_view binds, uint8_t pduTag = 0xa2) {
  std::string pdu = tlv(0x02, idContent) + tlv(0x02, std::string(1, '\0')) +
                    tlv(0x02, std::string(1, '\0')) + tlv(0x30, binds);
  return tlv(0x30, tlv(0x02, "\x01") + tlv(0x04, "public") + tlv(pduTag, pdu));
}

const std::string kSys(kOIDSysDescr);
const std::string kDev(kOIDDevDescr);

// Pins the whole request byte for byte. The lengths nest: the bindings take 14 + 17 = 31 bytes
// (1f), the PDU 6 + 3 + 3 + 33 = 45 (2d), and the message 3 + 8 + 47 = 58 (3a), which makes 60
// with the outer header.
TEST(SNMPTest, GetRequestIsTheWorkedExample) {
  std::string want = unhex(
      "30 3a 02 01 01 04 06 70 75 62 6c 69 63 a0 2d 02 04 12 34 56 78 02 01 00 02 01 00 30 1f"
      " 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00"
      " 30 0f 06 0b 2b 06 01 02 01 19 03 02 01 03 01 05 00");
  std::string got = snmpGetRequest("public", 0x12345678, {kSys, kDev});
  EXPECT_EQ(got.size(), 60u);
  EXPECT_EQ(base::HexEncode(got), base::HexEncode(want));
}

// The cases sit on both sides of the sign bit: 127 fits in one byte, but 128, 255 and 0x800000
// need a zero byte in front to stay positive.
TEST(SNMPTest, RequestIDsInShortestForm) {
  struct {
    uint32_t id;
    std::string hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "0080"},
               {255, "00ff"},
               {256, "0100"},
               {0x7fffffff, "7fffffff"},
               {0x800000, "00800000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(base::HexEncode(encodeRequestID(c.id)), c.hex);
  }
}

// The last two names have arcs above 127 (10642, 200 and 2699), which take more than one byte and
// so exercise the continuation bit in both directions.
TEST(SNMPTest, OIDsRoundTrip) {
  for (std::string oid : {kSys, kDev, std::string("1.3.6.1.4.1.10642.200.1.0"),
                          std::string("1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1")}) {
    SCOPED_TRACE(oid);
    EXPECT_EQ(decodeOID(encodeOID(oid)), oid);
  }
  EXPECT_EQ(decodeOID(""), "");
  // An arc still open at the end is dropped.
  EXPECT_EQ(decodeOID(unhex("2b 06 81")), "1.3.6");
}

// Covers each length form and each way it can fail. Three length bytes are refused even though the
// length they spell, 1, would fit the data. In the short form case one byte is left over, which is
// no error because it belongs to the rest.
TEST(SNMPTest, TLVLengths) {
  struct {
    std::string name, in;
    bool ok;
    size_t content;
  } cases[] = {
      {"empty", "", false, 0},
      {"one byte", "\x04", false, 0},
      {"short form", unhex("04 02 61 62 63"), true, 2},
      {"one length byte", unhex("04 81 02 61 62"), true, 2},
      {"two length bytes", tlv(0x04, std::string(300, 'x')), true, 300},
      {"indefinite", unhex("30 80 00 00"), false, 0},
      {"three length bytes", unhex("04 83 00 00 01 61"), false, 0},
      {"length bytes missing", unhex("04 82 01"), false, 0},
      {"past the end", unhex("04 05 61 62"), false, 0},
      {"long form past the end", unhex("04 82 ff ff 61"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseTLV(c.in);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(t->content.size(), c.content);
    else
      EXPECT_TRUE(base::Is(t.error(), ErrBadBER));
  }
}

TEST(SNMPTest, ParseResponses) {
  const uint32_t id = 0x12345678;
  std::string idc = encodeRequestID(id);
  std::string both = binding(kSys, 0x04, "Linux box") + binding(kDev, 0x04, "ZTC ZD420-203dpi");
  // A broken outer length or binding length fails the whole datagram, but a value that claims 32
  // bytes and has 2 still parses, with an empty result, because its binding is intact and only the
  // value is skipped.
  struct {
    std::string name, datagram;
    base::Error err;  // nil: parses
    std::map<std::string, std::string> want;
  } cases[] = {
      {"both values", response(idc, both), {}, {{kSys, "Linux box"}, {kDev, "ZTC ZD420-203dpi"}}},
      {"device description missing (noSuchInstance)",
       response(idc, binding(kSys, 0x04, "Linux box") + binding(kDev, 0x81, "")),
       {},
       {{kSys, "Linux box"}}},
      {"non-text value skipped", response(idc, binding(kSys, 0x02, "\x05")), {}, {}},
      {"another request id", response(encodeRequestID(id + 1), both), ErrOtherRequest, {}},
      {"superfluous leading zero", response(std::string(1, '\0') + idc, both), ErrOtherRequest, {}},
      {"trap instead of a response", response(idc, both, 0xa7), ErrBadBER, {}},
      {"not a sequence", "\x04\x00", ErrBadBER, {}},
      {"three-byte long-form length", unhex("30 83 00 00 05 02 01 01 04 00"), ErrBadBER, {}},
      {"outer length past the end", response(idc, both).substr(0, 20), ErrBadBER, {}},
      {"binding length past the end",
       response(idc, std::string("\x30\x40") + tlv(0x06, encodeOID(kSys))),
       ErrBadBER,
       {}},
      {"value length past the end",
       response(idc, tlv(0x30, tlv(0x06, encodeOID(kSys)) + "\x04\x20"
                                                            "ab")),
       {},
       {}},
      {"no PDU", tlv(0x30, tlv(0x02, "\x01") + tlv(0x04, "public")), ErrBadBER, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSNMPResponse(c.datagram, id);
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), c.err)) << got.error().Text();
    }
  }
}

// Replays mutations of valid and hostile answers through the decoder: every
// truncation, every single-byte change to a few telling values, and seeded
// random edits. Nothing may crash, read out of bounds (the sanitizer build
// checks) or take more than one pass.
TEST(SNMPTest, FuzzReplayOfTheDecoder) {
  const uint32_t id = 77;
  std::string idc = encodeRequestID(id);
  std::vector<std::string> corpus = {
      response(idc, binding(kSys, 0x04, "Linux box") + binding(kDev, 0x04, "ZTC ZD420")),
      response(idc, binding(kSys, 0x04, std::string(300, 'd'))),
      response(idc, ""),
      unhex("30 82 ff ff"),
      unhex("30 81 05 30 81 02 30 80"),
      std::string(4096, '\x30'),  // nested sequences as deep as the datagram allows
      std::string(4096, '\xff'),
  };
  // A fixed seed makes each run replay the same edits, so a failure can be repeated.
  std::mt19937 rng(20261216);
  size_t runs = 0;
  // The same bytes also go straight to parseTLV and decodeOID, which would otherwise see only what
  // gets past the outer checks.
  auto run = [&](const std::string& d) {
    auto got = parseSNMPResponse(d, id);
    if (got) {
      // Values are copied out of the datagram, so one longer than its source would mean a read
      // past the end.
      for (const auto& [k, v] : *got) EXPECT_LE(v.size(), d.size()) << k;
    }
    (void)parseTLV(d);
    (void)decodeOID(d);
    runs++;
  };
  for (const auto& seed : corpus) {
    // The caps on length and position keep the 4096-byte seeds from dominating the run time.
    for (size_t n = 0; n <= seed.size() && n < 600; n++) run(seed.substr(0, n));
    for (size_t i = 0; i < seed.size() && i < 200; i++)
      for (char v : {'\x00', '\x7f', '\x80', '\x81', '\x82', '\x83', '\xff'}) {
        std::string d = seed;
        d[i] = v;
        run(d);
      }
    for (int k = 0; k < 2000; k++) {
      std::string d = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing can leave nothing, and the position below is taken modulo the size, so the edits
      // must stop at an empty string.
      for (int e = 0; e < edits && !d.empty(); e++) {
        size_t at = rng() % d.size();
        switch (rng() % 3) {
          case 0:
            d[at] = static_cast<char>(rng());
            break;
          case 1:
            // May ask for more bytes than are left; erase then stops at the end of the string.
            d.erase(at, 1 + rng() % 8);
            break;
          default:
            d.insert(at, 1, static_cast<char>(rng()));
            break;
        }
      }
      run(d);
    }
  }
  EXPECT_GT(runs, 0u);
}

// Only the port is set here. The dial function that snmpDescr calls comes from withDefaults.
Options snmpOpts(int port) {
  Options o;
  o.snmpPort = port;
  return withDefaults(o);
}

// Walks the request without checking any step, so it suits only well-formed messages such as those
// of snmpGetRequest. A leading zero byte in the id does no harm to the sum.
uint32_t requestID(const std::string& req) {
  // message > skip version, community > PDU > request id
  auto m = parseTLV(req);
  auto v = parseTLV(m->content);
  auto c = parseTLV(v->rest);
  auto p = parseTLV(c->rest);
  auto r = parseTLV(p->content);
  uint32_t id = 0;
  for (char b : r->content) id = (id << 8) | static_cast<uint8_t>(b);
  return id;
}

// Three bad answers come before the good one: a broken message, a neighbouring id (the lowest bit
// flipped), and the right id with an extra zero byte. Each must be dropped without ending the
// wait.
TEST(SNMPDescrTest, IgnoresBadAndForeignAnswersUntilAGoodOne) {
  testpeers::UDPResponder agent([](const std::string& req) {
    uint32_t id = requestID(req);
    std::string good = response(encodeRequestID(id), binding(kSys, 0x04, "Line\nbreak\tsys") +
                                                         binding(kDev, 0x04, "ZTC ZD420"));
    return std::vector<std::string>{"\x30\x05garbage", response(encodeRequestID(id ^ 1), ""),
                                    response(std::string(1, '\0') + encodeRequestID(id), ""), good};
  });
  ASSERT_TRUE(agent.ok());
  auto [dev, sys] = snmpDescr(base::Context::Background(), "127.0.0.1", snmpOpts(agent.port()));
  EXPECT_EQ(dev, "ZTC ZD420");
  // The newline and tab sent by the agent come back as spaces, since descriptions pass through
  // cleanText.
  EXPECT_EQ(sys, "Line break sys");
  EXPECT_EQ(agent.received(), 1);  // never sent twice
}

// An object the agent doesn't have leaves its own string empty and doesn't spoil the other one.
TEST(SNMPDescrTest, OnlySysDescr) {
  testpeers::UDPResponder agent([](const std::string& req) {
    return std::vector<std::string>{
        response(encodeRequestID(requestID(req)),
                 binding(kSys, 0x04, "HP ETHERNET MULTI-ENVIRONMENT") + binding(kDev, 0x80, ""))};
  });
  ASSERT_TRUE(agent.ok());
  auto [dev, sys] = snmpDescr(base::Context::Background(), "127.0.0.1", snmpOpts(agent.port()));
  EXPECT_EQ(dev, "");
  EXPECT_EQ(sys, "HP ETHERNET MULTI-ENVIRONMENT");
}

// The second responder sends 50 well-formed answers whose ids run from one above the right one, so
// none can match. Both hosts must use up the full second: the lower bound shows that wrong answers
// don't cut the wait short.
TEST(SNMPDescrTest, SilentOrHostileHostGivesNothingWithinItsSecond) {
  testpeers::UDPResponder silent([](const std::string&) { return std::vector<std::string>{}; });
  testpeers::UDPResponder hostile([](const std::string& req) {
    std::vector<std::string> out;
    for (int i = 0; i < 50; i++)
      out.push_back(response(encodeRequestID(requestID(req) + 1 + i), ""));
    return out;
  });
  for (auto* a : {&silent, &hostile}) {
    ASSERT_TRUE(a->ok());
    auto start = std::chrono::steady_clock::now();
    auto [dev, sys] = snmpDescr(base::Context::Background(), "127.0.0.1", snmpOpts(a->port()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dev, "");
    EXPECT_EQ(sys, "");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(30));  // bounded, not a timing target
  }
}

// The context is cancelled before the call, so the result must be empty whichever step notices it
// first.
TEST(SNMPDescrTest, CallerContextEndsTheWait) {
  testpeers::UDPResponder silent([](const std::string&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(silent.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [dev, sys] = snmpDescr(ctx, "127.0.0.1", snmpOpts(silent.port()));
  EXPECT_EQ(dev + sys, "");
}

}  // namespace
}  // namespace tarnwick::discovery
