// The minimal SNMPv2c client: one GetRequest for two descriptions.
//
// The decoder reads only definite lengths of at most two bytes, checks every
// length against the bytes that are really there, and walks the message
// with a fixed number of nested reads (no recursion), so a hostile datagram
// costs at most one pass over its own bytes.
#include <charconv>

#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/discovery/internal.h"

namespace tarnwick::discovery {

namespace {

// Uses the shortest length form: one byte below 128, otherwise 0x81 or 0x82 and then one or two
// length bytes. Content of 300 bytes (0x012c) gets the length 82 01 2c, which parseTLV reads back.
std::string tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  out.append(content);
  return out;
}

// Collects seven bits at a time, lowest group first, then writes the groups in reverse with the
// top bit set on all but the last. 2699 is 21 * 128 + 11, so it becomes 95 0b. Ten bytes hold any
// 64-bit value, and the do loop gives zero its one byte.
void appendBase128(std::string& out, uint64_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out += static_cast<char>(tmp[--n] | 0x80);
  out += tmp[0];
}

}  // namespace

// The content and rest returned are views into the input, so the caller's bytes must outlive them.
base::Result<TLV> parseTLV(std::string_view in) {
  if (in.size() < 2) return base::Fail(ErrBadBER);
  size_t len = static_cast<uint8_t>(in[1]);
  size_t head = 2;
  if (len & 0x80) {
    size_t nb = len & 0x7f;
    // A count of 0 is the indefinite form and is refused, as are three or more length bytes. The
    // size check has to come before the loop that reads those bytes.
    if (nb < 1 || nb > 2 || in.size() < 2 + nb) return base::Fail(ErrBadBER);
    len = 0;
    for (size_t i = 0; i < nb; i++) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    head += nb;
  }
  // The input holds at least head bytes by now, so the subtraction can't wrap around.
  if (in.size() - head < len) return base::Fail(ErrBadBER);
  return TLV{static_cast<uint8_t>(in[0]), in.substr(head, len), in.substr(head + len)};
}

std::string encodeOID(std::string_view oid) {
  std::vector<uint64_t> arcs;
  for (const auto& part : base::Split(oid, ".")) {
    uint64_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    arcs.push_back(v);
  }
  std::string out;
  if (arcs.empty()) return out;
  // The first two arcs share one number: 1.3 becomes 1 * 40 + 3 = 43, the byte 0x2b.
  uint64_t first = arcs[0] * 40 + (arcs.size() > 1 ? arcs[1] : 0);
  appendBase128(out, first);
  for (size_t i = 2; i < arcs.size(); i++) appendBase128(out, arcs[i]);
  return out;
}

std::string decodeOID(std::string_view c) {
  if (c.empty()) return "";
  auto b0 = static_cast<uint8_t>(c[0]);
  std::string out = std::to_string(b0 / 40) + "." + std::to_string(b0 % 40);
  uint64_t arc = 0;
  bool open = false;
  for (size_t i = 1; i < c.size(); i++) {
    auto b = static_cast<uint8_t>(c[i]);
    // An arc beyond 64 bits is nonsense; its high bits are dropped rather
    // than trusted.
    arc = (arc << 7) | (b & 0x7f);
    open = true;
    if (!(b & 0x80)) {
      out += "." + std::to_string(arc);
      arc = 0;
      open = false;
    }
  }
  (void)open;  // an arc still open at the end is dropped
  return out;
}

// A BER INTEGER is signed, so a leading zero byte must stay when the next byte has its top bit
// set: 128 is 00 80, but 127 is just 7f. The loop's bound leaves one byte for id 0.
std::string encodeRequestID(uint32_t id) {
  std::string b;
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((id >> shift) & 0xff);
  size_t i = 0;
  while (i + 1 < b.size() && b[i] == 0 && !(static_cast<uint8_t>(b[i + 1]) & 0x80)) i++;
  b.erase(0, i);
  // Only ids from 0x80000000 up get here; they take five bytes.
  if (static_cast<uint8_t>(b[0]) & 0x80) b.insert(b.begin(), '\0');
  return b;
}

std::string snmpGetRequest(std::string_view community, uint32_t id,
                           const std::vector<std::string>& oids) {
  std::string binds;
  // A request has no values to give, so each name is paired with a NULL.
  for (const auto& o : oids) binds += tlv(0x30, tlv(0x06, encodeOID(o)) + tlv(0x05, ""));
  std::string pdu = tlv(0x02, encodeRequestID(id)) + tlv(0x02, std::string(1, '\0')) +
                    tlv(0x02, std::string(1, '\0')) + tlv(0x30, binds);
  std::string msg = tlv(0x02, "\x01") + tlv(0x04, community) + tlv(0xa0, pdu);
  return tlv(0x30, msg);
}

base::Result<std::map<std::string, std::string>> parseSNMPResponse(std::string_view d,
                                                                   uint32_t id) {
  auto outer = parseTLV(d);
  if (!outer || outer->tag != 0x30) return base::Fail(ErrBadBER);
  std::string_view in = outer->content;
  for (int i = 0; i < 2; i++) {  // version, community
    auto e = parseTLV(in);
    if (!e) return base::Fail(e.error());
    in = e->rest;
  }
  auto pdu = parseTLV(in);
  if (!pdu || pdu->tag != 0xa2) return base::Fail(ErrBadBER);
  in = pdu->content;
  auto rid = parseTLV(in);
  // Compares bytes, not numbers: an answer that pads the same id with an extra zero byte counts as
  // another request's.
  if (!rid || rid->content != encodeRequestID(id)) return base::Fail(ErrOtherRequest);
  in = rid->rest;
  for (int i = 0; i < 2; i++) {  // error status, error index
    auto e = parseTLV(in);
    if (!e) return base::Fail(e.error());
    in = e->rest;
  }
  auto binds = parseTLV(in);
  if (!binds) return base::Fail(binds.error());
  std::map<std::string, std::string> out;
  in = binds->content;
  // Each parse takes at least two bytes off the front, so the loop ends.
  while (!in.empty()) {
    auto b = parseTLV(in);
    if (!b) return base::Fail(b.error());
    in = b->rest;
    auto name = parseTLV(b->content);
    if (!name) return base::Fail(name.error());
    auto value = parseTLV(name->rest);
    // A value that is cut short or isn't an octet string loses only its own binding, since the
    // input has already moved on to the next one.
    if (!value || value->tag != 0x04) continue;
    // The copy lets the map outlive the datagram. If a name comes twice, the later value wins.
    out[decodeOID(name->content)] = std::string(value->content);
  }
  return out;
}

// Gives the device description first and the system description second. Any failure gives two
// empty strings, the same as a host that has neither.
std::pair<std::string, std::string> snmpDescr(const base::Context& ctx, const std::string& host,
                                              const Options& opts) {
  auto [qctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  base::ScopeExit done([&cancel] { cancel(); });
  auto conn = opts.dial(qctx, "udp", joinHostPort(host, opts.snmpPort));
  if (!conn) return {};
  base::ScopeExit closer([&c = **conn] { (void)c.Close(); });
  auto deadline = qctx.Deadline().value_or(base::MonoTime::clock::now() + std::chrono::seconds(1));
  (void)(*conn)->SetDeadline(deadline);
  // The end of the caller's context ends the wait at once.
  auto stop = base::AfterFunc(
      qctx, [c = conn->get()] { (void)c->SetDeadline(base::MonoTime::clock::now()); });
  // Declared after the other guards so that it runs before them. The callback holds a bare pointer
  // to the connection, which is gone by the time the first guard cancels the context.
  base::ScopeExit unwatch([&stop] { (void)stop(); });
  auto rnd = base::RandomBytes(4);
  if (!rnd) return {};
  uint32_t id = 0;
  for (char c : *rnd) id = (id << 8) | static_cast<uint8_t>(c);
  // Keeps the id within a positive signed 32-bit number, so it fits in four bytes.
  id &= 0x7fffffff;
  std::vector<std::string> oids = {std::string(kOIDSysDescr), std::string(kOIDDevDescr)};
  if (!(*conn)->Write(snmpGetRequest("public", id, oids))) return {};
  std::string buf(4096, '\0');
  for (;;) {
    auto n = (*conn)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return {};
    auto m = parseSNMPResponse(std::string_view(buf.data(), *n), id);
    if (!m) {
      // A refused datagram doesn't extend the wait: the deadline stays fixed, and this check stops
      // a steady stream of bad answers from keeping the loop alive.
      if (base::MonoTime::clock::now() > deadline) return {};
      continue;
    }
    std::string dev, sys;
    if (auto it = m->find(std::string(kOIDDevDescr)); it != m->end()) dev = cleanText(it->second);
    if (auto it = m->find(std::string(kOIDSysDescr)); it != m->end()) sys = cleanText(it->second);
    return {dev, sys};
  }
}

}  // namespace tarnwick::discovery
