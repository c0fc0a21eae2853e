// The render engine process: MuPDF behind a socket, one request at a time.
//
// The engine is this same executable started with kEngineArg, so that an
// update replaces one file and the engine always matches the server. It
// trusts nothing it reads from a document: whatever MuPDF does with a hostile
// file (crash, endless loop, runaway allocation) ends here, in a process the
// renderer kills and replaces.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

#include "internal/render/engine_protocol.h"
#include "internal/render/mupdf_layer.h"
#include "internal/render/render.h"

namespace tarnwick::render {
namespace {

using engine::Op;
using engine::Reply;
using engine::Request;
using engine::Status;

static_assert(engine::kDocSlots == TW_MU_DOCS);

// Blocks below this size come from the engine's heap (see serve); larger
// ones (a decoded picture of a large page) are mapped of their own.
constexpr int kHeapBlocks = 32 << 20;
static_assert(engine::kStripRows == TW_MU_STRIP_ROWS);

// One sheet mapped from the renderer's shared memory; kept from one page
// (or band) to the next so that its pages are faulted in once.
struct SheetMap {
  uint64_t id = 0;  // the renderer's name for it
  unsigned char* data = nullptr;
  size_t bytes = 0;
  uint64_t used = 0;  // when it was last drawn into

  void Drop() {
    if (data) munmap(data, bytes);
    data = nullptr;
    bytes = 0;
  }
};

// Every sheet of every operation the renderer has under way stays mapped
// until the renderer says the operation is over (kDropSheet), however many
// operations draw by turns: a mapping made afresh for each page costs a
// fault for every page of its memory and a clear of all of it. The
// renderer's own sheets bound their number; a mapping that finds no address
// space left makes room by dropping those used least recently.
struct SheetMaps {
  std::vector<SheetMap> maps;
  uint64_t tick = 0;

  void DropAll() {
    for (auto& m : maps) m.Drop();
    maps.clear();
  }
  void Drop(uint64_t id) {
    for (size_t i = 0; i < maps.size(); ++i) {
      if (maps[i].id != id) continue;
      maps[i].Drop();
      maps.erase(maps.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  // The mapping of sheet id (the memory fd), made unless it is mapped
  // already; nullptr on failure.
  unsigned char* Use(int fd, uint64_t id, size_t want, size_t made) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < want)
      return nullptr;
    for (SheetMap& m : maps) {
      if (m.id == id && m.bytes == want) {
        m.used = ++tick;
        return m.data;
      }
    }
    Drop(id);
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    while (p == MAP_FAILED && !maps.empty()) {
      auto oldest = std::min_element(maps.begin(), maps.end(), [](const auto& a, const auto& b) {
        return a.used < b.used;
      });
      oldest->Drop();
      maps.erase(oldest);
      p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) return nullptr;
    // The renderer has made the sheet's memory already: mapped in one go
    // rather than a fault per page as the page is drawn.
    (void)madvise(p, std::min(made, want), MADV_POPULATE_WRITE);
    SheetMap m;
    m.id = id;
    m.data = static_cast<unsigned char*>(p);
    m.bytes = want;
    m.used = ++tick;
    maps.push_back(m);
    return m.data;
  }
};

bool sendReply(const Reply& r) {
  ssize_t n;
  do {
    n = send(engine::kEngineFd, &r, sizeof r, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof r);
}

// Receives one request and the descriptor that came with it (-1 if none).
// False when the renderer has gone or sent something malformed.
bool receive(Request& req, int& fd) {
  fd = -1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{&req, sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(engine::kEngineFd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        if (fd < 0)
          fd = got;
        else
          close(got);
      }
    }
  }
  if (n != static_cast<ssize_t>(sizeof req) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (fd >= 0) close(fd);
    fd = -1;
    return false;
  }
  return true;
}

void failed(Reply& r, const char* text) {
  r.status = Status::kFailed;
  std::snprintf(r.message, sizeof r.message, "%s", text);
}

// Ends the engine as soon as the renderer's end of the socket closes, also
// in the middle of a page: a server that died must not leave an engine
// behind that spins on a hostile document for as long as MuPDF cares to.
// The parent-death signal (followsParent) covers a server that died while
// another process still holds that end. The thread is never joined; the
// process ends with _exit.
void* watchRenderer(void*) {
  for (;;) {
    pollfd p{engine::kEngineFd, POLLRDHUP, 0};
    int n = poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) _exit(0);
  }
}

[[noreturn]] void serve(uint64_t store_limit) {
  // A page's display list and glyphs are freed at the end of the page and
  // allocated again for the next one: the allocator's default gave the top
  // of the heap back after every page and faulted it in again (a tenth of
  // a text page's time, most of it flushing other cores' address caches).
  // The heap keeps what one page frees, as the allocator would once it has
  // seen a large block go; kTrim gives it back between documents.
  mallopt(M_MMAP_THRESHOLD, kHeapBlocks);
  mallopt(M_TRIM_THRESHOLD, 2 * kHeapBlocks);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, watchRenderer, nullptr) != 0) _exit(1);

  Reply hello;
  tw_mu* mu =
      tw_mu_new(store_limit, engine::kBandStoreRoom, hello.message, sizeof hello.message);
  if (!mu) {
    hello.status = Status::kInstance;
    sendReply(hello);
    _exit(1);
  }
  if (!sendReply(hello)) _exit(1);

  SheetMaps sheet;
  // MuPDF reads a document as it goes: its file is kept until kCloseDoc.
  int docFd[engine::kDocSlots];
  for (int& d : docFd) d = -1;
  // The sheets stay mapped until the renderer lets go of them (kDropSheet)
  // or kTrim.
  auto closeDoc = [&](int slot) {
    tw_mu_close(mu, slot);
    if (docFd[slot] >= 0) close(docFd[slot]);
    docFd[slot] = -1;
  };
  auto closeAll = [&] {
    for (int i = 0; i < engine::kDocSlots; ++i) closeDoc(i);
  };
  for (;;) {
    Request req;
    int fd = -1;
    if (!receive(req, fd)) break;
    Reply rep;
    const int slot = req.doc;
    if (slot < 0 || slot >= engine::kDocSlots) {
      failed(rep, "no such document slot");
      if (fd >= 0) close(fd);
      if (!sendReply(rep)) break;
      continue;
    }
    switch (req.op) {
      case Op::kOpen: {
        int pages = 0;
        int reason = 0;
        if (fd < 0) {
          failed(rep, "no document descriptor");
          break;
        }
        closeDoc(slot);
        docFd[slot] = fd;
        fd = -1;
        int rc = tw_mu_open(mu, slot, docFd[slot], req.file_size, &pages, &reason, rep.message,
                            sizeof rep.message);
        if (rc == TW_MU_OPEN) {
          rep.status = Status::kOpen;
          rep.reason = reason;
          closeDoc(slot);
        } else {
          rep.pages = pages;
        }
        break;
      }
      case Op::kPageSize: {
        int rc = tw_mu_page_size(mu, slot, req.page, &rep.width, &rep.height, rep.message,
                                 sizeof rep.message);
        if (rc == TW_MU_PAGE)
          rep.status = Status::kPage;
        else if (rc != TW_MU_OK)
          rep.status = Status::kFailed;
        break;
      }
      case Op::kRender: {
        int n = req.gray ? 1 : 3;
        uint64_t need = static_cast<uint64_t>(req.stride) * static_cast<uint64_t>(req.band_h);
        bool sane = req.width > 0 && req.height > 0 && req.band_y >= 0 && req.band_h > 0 &&
                    req.band_y % engine::kStripRows == 0 &&
                    req.band_h <= req.height - req.band_y &&
                    static_cast<int64_t>(req.stride) >= static_cast<int64_t>(req.width) * n &&
                    req.sheet_bytes >= need && req.box_w > 0 && req.box_h > 0 && req.box_x >= 0 &&
                    req.box_y >= 0 && req.box_x + req.box_w <= req.width &&
                    req.box_y + req.box_h <= req.height;
        if (fd < 0 || !sane) {
          failed(rep, "bad sheet");
          break;
        }
        unsigned char* samples = sheet.Use(fd, req.sheet_id, req.sheet_bytes, req.sheet_made);
        if (!samples) {
          failed(rep, "cannot map the sheet");
          break;
        }
        int drewGray = 0;
        int wholeOnly = 0;
        int rc = tw_mu_render(mu, slot, req.page, samples, req.width, req.height, req.stride,
                              req.gray, req.band_y, req.band_h, req.box_x, req.box_y, req.box_w,
                              req.box_h, req.rotate, req.solid, req.auto_gray, &drewGray,
                              &wholeOnly, rep.message, sizeof rep.message);
        rep.whole_only = wholeOnly;
        if (rc == TW_MU_WHOLE)
          rep.status = Status::kWhole;
        else if (rc != TW_MU_OK)
          rep.status = Status::kFailed;
        rep.gray = drewGray;
        break;
      }
      case Op::kCloseDoc:
        closeDoc(slot);
        break;
      case Op::kDropSheet:
        sheet.Drop(req.sheet_id);
        break;
      case Op::kTrim:
        // Between documents only: an open one keeps what it uses.
        if (!tw_mu_any_open(mu)) {
          sheet.DropAll();
          tw_mu_empty_caches(mu);
          malloc_trim(0);
        }
        break;
      case Op::kQuit:
        closeAll();
        tw_mu_free(mu);
        _exit(0);
      default:
        failed(rep, "unknown request");
        break;
    }
    if (fd >= 0) close(fd);
    if (!sendReply(rep)) break;
  }
  // The renderer went away: nothing is left to do.
  closeAll();
  tw_mu_free(mu);
  _exit(0);
}

// Ends the engine at once (SIGKILL) when the server goes, whoever still
// holds the renderer's end of the socket: a copy of it kept by any other
// process would otherwise keep the engine drawing, and a service manager
// waiting for the last process of the server. The renderer starts engines
// from a thread that lasts as long as it does, since the signal follows
// the thread that started the process. parent is the server's pid; one
// that has already gone leaves nothing to wait for.
void followsParent(const char* parent) {
  char* end = nullptr;
  errno = 0;
  long want = std::strtol(parent, &end, 10);
  if (errno != 0 || end == parent || *end != '\0' || want <= 0) return;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  if (getppid() != static_cast<pid_t>(want)) _exit(0);
}

uint64_t parseBytes(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return 0;
  return v;
}

}  // namespace

void MaybeRunEngine(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], engine::kEngineArg) != 0) return;
  // Only the socket and the standard streams are ours; anything else the
  // server had open stays out of reach of the documents.
  close_range(engine::kEngineFd + 1, ~0U, 0);
  if (argc > 4) followsParent(argv[4]);
  // However it was started, a stop (SIGTERM to every process of the
  // service) or an interrupt ends it at once, also in the middle of a page.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  uint64_t memory_limit = argc > 2 ? parseBytes(argv[2]) : 0;
  uint64_t store_limit = argc > 3 ? parseBytes(argv[3]) : 0;
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of shadow address space up front, so
  // an address-space limit only works in ordinary builds.
  if (memory_limit > 0) {
    rlimit as{memory_limit, memory_limit};
    setrlimit(RLIMIT_AS, &as);
  }
#else
  (void)memory_limit;
#endif
  serve(store_limit > 0 ? store_limit : engine::kDefaultStoreLimit);
}

}  // namespace tarnwick::render
