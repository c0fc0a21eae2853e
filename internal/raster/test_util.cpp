#include "internal/raster/test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>

#include "internal/raster/line_coding.h"

extern char** environ;

namespace {
std::atomic<size_t> g_largest{0};

void noteAllocation(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Track allocation sizes so a test can show that a hostile header is refused
// before any page buffer is made. GCC cannot see that the replaced operator
// new below is the malloc that free() pairs with.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  noteAllocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tarnwick::raster::testutil {

size_t largestAllocation() { return g_largest.load(); }
void resetLargestAllocation() { g_largest.store(0); }

base::Status SeekableBuffer::Write(std::string_view data) {
  size_t at = static_cast<size_t>(pos_);
  if (data_.size() < at + data.size()) data_.resize(at + data.size());
  data_.replace(at, data.size(), data);
  pos_ += static_cast<int64_t>(data.size());
  return base::Ok();
}

base::Result<int64_t> SeekableBuffer::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? pos_
                                      : static_cast<int64_t>(data_.size());
  if (base + offset < 0) return base::Fail(base::NewError("seek: invalid argument"));
  pos_ = base + offset;
  return pos_;
}

base::Status FailingWriter::Write(std::string_view data) {
  ++calls_;
  if (data.size() > budget_) {
    data_.append(data.substr(0, budget_));
    budget_ = 0;
    return base::Fail(kErr);
  }
  budget_ -= data.size();
  data_.append(data);
  return base::Ok();
}

base::Result<size_t> TrickleReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (s_.empty()) return base::Fail(base::ErrEOF);
  size_t n = std::min({buf.size(), s_.size(), chunk_});
  std::memcpy(buf.data(), s_.data(), n);
  s_.remove_prefix(n);
  return n;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-raster-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

int run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2] = {-1, -1};
  if (out && pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    close(pipefd[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name) { return run({"sh", "-c", "command -v " + name}) == 0; }

bool ciRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

Image patternImage(int w, int h, PixelFormat f, uint32_t seed) {
  Image img(w, h, f);
  std::mt19937 rng(seed);
  const int ch = Channels(f);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Row(y);
    if (y > 0 && rng() % 3 == 0) {  // repeated rows
      std::memcpy(row, img.Row(y - 1), img.stride());
      continue;
    }
    int x = 0;
    while (x < w) {
      int len = 1 + static_cast<int>(rng() % 200);
      bool run = rng() % 2 == 0;
      uint8_t px[4] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                       static_cast<uint8_t>(rng()), 255};
      for (int i = 0; i < len && x < w; ++i, ++x) {
        if (!run)
          for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(rng() % 4);  // near-equal noise
        for (int c = 0; c < ch; ++c) row[x * ch + c] = c == 3 ? 255 : px[c];
      }
    }
  }
  return img;
}

std::string linesOf(const ImageView& img, bool gray) {
  size_t len = static_cast<size_t>(img.width) * (gray ? 1 : 3);
  std::string out(len * static_cast<size_t>(img.height), '\0');
  for (int y = 0; y < img.height; ++y)
    fillLine(reinterpret_cast<uint8_t*>(out.data()) + len * static_cast<size_t>(y), img, y, gray);
  return out;
}

}  // namespace tarnwick::raster::testutil
