#include "internal/raster/image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace tarnwick::raster {
namespace {

// Whether the page of memory at p is mapped in this process.
bool mapped(const void* p) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  unsigned char vec = 0;
  if (mincore(start, 1, &vec) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(PixelStoreTest, APageMadeOnAJobThreadGoesBackToTheSystem) {
  // Job after job, each on a thread of its own: malloc would keep every
  // page after the first in the thread's arena.
  for (int job = 0; job < 3; ++job) {
    SCOPED_TRACE(job);
    const uint8_t* pixels = nullptr;
    std::thread([&] {
      Image page(2480, 3508, PixelFormat::kRGB);  // A4 at 300 dpi
      EXPECT_EQ(page.Row(3507)[2480 * 3 - 1], 0);
      page.Row(100)[7] = 42;
      pixels = page.data();
    }).join();
    EXPECT_FALSE(mapped(pixels));
  }
}

TEST(PixelStoreTest, PagesAreReusedDuringABurstAndZeroedAgain) {
  Image held(1000, 1000, PixelFormat::kRGB);  // another job's page, still in use
  const uint8_t* first = nullptr;
  {
    Image page(2480, 3508, PixelFormat::kRGB);
    std::fill(page.data(), page.data() + page.stride() * 3508, uint8_t{0xAB});
    first = page.data();
  }
  EXPECT_TRUE(mapped(first));  // kept while the burst goes on
  // A buffer used only in part is never a kept block, which would have to
  // be zeroed (and so faulted in) whole.
  const size_t size = size_t{2480} * 3 * 3508;
  PixelStore partial(size, false);
  EXPECT_NE(partial.data(), first);
  EXPECT_TRUE(mapped(first));
  Image next(2480, 3508, PixelFormat::kRGB);
  EXPECT_EQ(next.data(), first);
  for (size_t i = 0; i < next.stride() * 3508; i += 4093) ASSERT_EQ(next.data()[i], 0) << i;
}

TEST(PixelStoreTest, SmallAndCopiedImages) {
  Image small(10, 10, PixelFormat::kGray);
  small.Row(9)[9] = 5;
  Image copy = small;
  EXPECT_EQ(copy.Row(9)[9], 5);
  EXPECT_NE(copy.data(), small.data());
  Image big(1000, 1000, PixelFormat::kRGBA);
  big.Row(999)[3999] = 9;
  Image bigCopy = big;
  EXPECT_EQ(bigCopy.Row(999)[3999], 9);
  Image moved = std::move(bigCopy);
  EXPECT_EQ(moved.Row(999)[3999], 9);
  Image empty;
  EXPECT_EQ(empty.data(), nullptr);
}

}  // namespace
}  // namespace tarnwick::raster
