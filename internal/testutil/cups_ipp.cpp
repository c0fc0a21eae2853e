/*
 * Lets libcups read and write IPP messages in strings through two callbacks that stand in for a
 * connection. Both directions call libcups again until it reports the data state, where the
 * message's attributes end, or an error.
 */
#include "internal/testutil/cups_ipp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tarnwick::testutil {

namespace {

struct memIO {
  std::string data;
  size_t pos = 0;
};

ssize_t readMem(void* ctx, ipp_uchar_t* buf, size_t n) {
  auto* io = static_cast<memIO*>(ctx);
  // At the end of the data this is 0, which libcups takes as a failed read, so a truncated message
  // ends in the error state.
  const size_t k = std::min(n, io->data.size() - io->pos);
  std::memcpy(buf, io->data.data() + io->pos, k);
  io->pos += k;
  return static_cast<ssize_t>(k);
}

ssize_t writeMem(void* ctx, ipp_uchar_t* buf, size_t n) {
  static_cast<memIO*>(ctx)->data.append(reinterpret_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

}  // namespace

IppPtr CupsRead(const std::string& bytes, size_t* consumed) {
  IppPtr ipp(ippNew());
  memIO io{bytes};
  ipp_state_t st;
  do {
    st = ippReadIO(&io, readMem, 1, nullptr, ipp.get());
  } while (st != IPP_STATE_DATA && st != IPP_STATE_ERROR);
  if (consumed) *consumed = io.pos;
  if (st != IPP_STATE_DATA) return nullptr;
  return ipp;
}

std::string CupsWrite(ipp_t* ipp) {
  ippSetState(ipp, IPP_STATE_IDLE);
  memIO io;
  ipp_state_t st;
  do {
    st = ippWriteIO(&io, writeMem, 1, nullptr, ipp);
  } while (st != IPP_STATE_DATA && st != IPP_STATE_ERROR);
  EXPECT_EQ(st, IPP_STATE_DATA);
  return io.data;
}

}  // namespace tarnwick::testutil
