// libcups as an independent reader and writer of IPP bytes held in memory,
// to check our encoder and decoder against. For tests only.
#pragma once

#include <cups/ipp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tarnwick::testutil {

struct IppDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

// libcups reads one message from bytes; null when it refuses them.
// consumed tells how far it read (what follows is the document).
[[nodiscard]] IppPtr CupsRead(const std::string& bytes, size_t* consumed = nullptr);

// What libcups writes for ipp. A message that libcups has just read stands
// at its end, so its state is reset first. Fails the test when libcups
// does not finish.
[[nodiscard]] std::string CupsWrite(ipp_t* ipp);

}  // namespace tarnwick::testutil
