// Fuzz target for Decode: any input either fails cleanly or gives a message
// that, once encoded, decodes to the same message; both read paths agree and
// neither reads past the end tag.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"

using tarnwick::base::io::StringReader;
namespace ippwire = tarnwick::ippwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  StringReader direct(in);
  auto m = ippwire::Decode(direct);

  StringReader under(in);
  ippwire::BufReader buffered(under, 64);
  auto mb = ippwire::Decode(buffered);

  if (m.has_value() != mb.has_value()) std::abort();
  if (!m) {
    if (m.error().Text() != mb.error().Text()) std::abort();
    return 0;
  }
  if (*m != *mb) std::abort();
  // What the direct path left must be what the buffered one still holds.
  if (direct.Remaining() != under.Remaining() + buffered.Buffered()) std::abort();
  if (size - direct.Remaining() > ippwire::kMaxAttributeSection) std::abort();

  // Some decoded messages cannot be written back (a member without values,
  // a name longer than the encoder allows); the rest must survive the trip.
  auto bytes = m->EncodeToString();
  if (!bytes) return 0;
  StringReader again(*bytes);
  auto m2 = ippwire::Decode(again);
  if (!m2 || *m2 != *m || again.Remaining() != 0) std::abort();
  return 0;
}
