#include "internal/raster/image.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tarnwick::raster {
namespace {

// Mapped blocks released while others were still in use, kept for the next
// block of the same size: during a burst of jobs the pages are reused rather
// than mapped and faulted in afresh, which costs about as much CPU as a
// simple page's whole conversion. When no mapped block is in use any more
// (the burst is over) the pool is emptied and the memory goes back.
struct Pool {
  static constexpr size_t kMaxFree = 8;

  std::mutex mu;  // guards live and free
  size_t live = 0;
  std::vector<std::pair<void*, size_t>> free;
};

Pool& pool() {
  // Never destroyed: images in static objects may be released after exit.
  static Pool* p = new Pool;
  return *p;
}

constexpr size_t kHugePage = 2 << 20;

// A new zero-filled mapping of size bytes. A block of a page's size is
// aligned to and backed by 2 MiB pages where the system offers them: a page
// image then costs a dozen faults instead of thousands, which otherwise
// cost about as much CPU as a simple page's whole conversion. A block that
// will be filled is faulted in at once.
void* mapBlock(size_t size, bool fill) {
  if (size < kHugePage) {
    void* b = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b == MAP_FAILED) throw std::bad_alloc();
    return b;
  }
  const size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + span, used = aligned + size;
  if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
  void* b = reinterpret_cast<void*>(aligned);
  (void)madvise(b, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if (fill) (void)madvise(b, size, MADV_POPULATE_WRITE);
#else
  (void)fill;
#endif
  return b;
}

void* take(size_t size, bool fill) {
  Pool& p = pool();
  // A buffer used only in part takes a fresh mapping, faulted in only where
  // it is written: a kept block would have to be zeroed, and so faulted in,
  // whole.
  if (fill) {
    std::lock_guard l(p.mu);
    for (auto it = p.free.begin(); it != p.free.end(); ++it) {
      if (it->second != size) continue;
      void* block = it->first;
      p.free.erase(it);
      ++p.live;
      // Zero, as a fresh mapping is (outside the lock: it takes a while).
      p.mu.unlock();
      std::memset(block, 0, size);
      p.mu.lock();
      return block;
    }
  }
  void* block = mapBlock(size, fill);
  std::lock_guard l(p.mu);
  ++p.live;
  return block;
}

void give(void* block, size_t size) {
  Pool& p = pool();
  std::vector<std::pair<void*, size_t>> drop;
  {
    std::lock_guard l(p.mu);
    --p.live;
    if (p.live == 0) {
      drop.swap(p.free);
      drop.emplace_back(block, size);
    } else if (p.free.size() < Pool::kMaxFree) {
      p.free.emplace_back(block, size);
    } else {
      drop.emplace_back(block, size);
    }
  }
  for (auto [b, n] : drop) munmap(b, n);
}

}  // namespace

PixelStore::PixelStore(size_t size, bool fill) {
  if (size == 0) return;
  if (size >= kMapAtLeast) {
    data_ = static_cast<uint8_t*>(take(size, fill));
    mapped_ = true;
  } else {
    data_ = new uint8_t[size]();
  }
  size_ = size;
}

PixelStore::PixelStore(const PixelStore& o) : PixelStore(o.size_) {
  if (size_ != 0) std::memcpy(data_, o.data_, size_);
}

PixelStore& PixelStore::operator=(const PixelStore& o) {
  if (this != &o) {
    PixelStore copy(o);
    *this = std::move(copy);
  }
  return *this;
}

PixelStore& PixelStore::operator=(PixelStore&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

void PixelStore::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_)
    give(data_, size_);
  else
    delete[] data_;
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace tarnwick::raster
