/*
 * Looks up attributes by a linear scan and returns a pointer into the message's own vectors.
 */
#include "internal/ippwire/message.h"

namespace tarnwick::ippwire {

const Attribute* Message::Find(uint8_t group, std::string_view name) const {
  for (const Group& g : Groups) {
    if (g.Tag != group) continue;
    for (const Attribute& a : g.Attrs)
      if (a.Name == name) return &a;
  }
  return nullptr;
}

}  // namespace tarnwick::ippwire
