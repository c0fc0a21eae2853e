/*
 * Runs one HTTP exchange at a time over a pooled pair of curl handles and hands the answer to the
 * caller piece by piece. A transfer borrows a Slot from the Pool, adds its handle in AwaitHeaders,
 * which must come before Read, and moves only while one of those two is inside pump(). There
 * curl's callbacks fill the header and the body buffer, and checkLimits() applies the context and
 * the time limits. Whichever way it ends, releaseSlot() resets the slot and returns it, so bytes
 * already buffered stay readable without it. Slots in the pool are shared between threads under
 * its mutex.
 */
#include "internal/http/client_transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/addr.h"
#include "internal/net/socket.h"
#include "internal/url/http_url.h"

namespace tarnwick::http::detail {
namespace {

using base::Error;
using base::MonoTime;
using Clock = std::chrono::steady_clock;

// Answer bytes held for the reader before curl is asked to pause.
constexpr size_t kMaxBuffered = 256 * 1024;
// The longest single wait in curl_multi_poll; the context's end wakes it
// earlier, so this only bounds the cost of a missed wake-up.
constexpr base::Duration kMaxPoll = std::chrono::milliseconds(1000);
// curl's own connect limit, when ours are not both set: effectively none,
// since ours are enforced in pump().
constexpr long kNoConnectLimitMs = 24L * 3600 * 1000;

// curl's global set-up must come before other use of the library. Pool's constructor calls this,
// so it has run before Get() makes the first Slot, and call_once lets several pools be built at
// the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Go's texts for the time-outs of its client and transport.
const std::string kHeaderTimeoutText =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
const std::string kBodyTimeoutText =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

Error TimeoutError(std::string text) {
  return base::WrapErrors(std::move(text), {base::ErrTimeout});
}

// Carries two identities, so a caller testing for either an exceeded deadline or a plain time-out
// finds a match. The limits for single phases use TimeoutError, which carries only the second.
Error ClientTimeout(bool inBody) {
  return base::WrapErrors(inBody ? kBodyTimeoutText : kHeaderTimeoutText,
                          {base::ErrDeadlineExceeded, base::ErrTimeout});
}

// Errors carrying an errno value keep its identity (ECONNREFUSED is
// ErrConnRefused, ...).
Error ErrnoWrapped(std::string text, int errnum) {
  // An errno without an identity of its own still gives an error with the full text, only with
  // nothing for base::Is to match.
  Error id = base::ErrnoIdentity(errnum);
  if (id) return base::WrapErrors(std::move(text), {id});
  return base::NewError(std::move(text));
}

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// OpenSSL's reasons for refusing a certificate, in the words of Go's x509
// package where one fits, so that logs read alike whichever side wrote them.
std::string VerifyReason(std::string_view msg) {
  constexpr std::string_view kPrefix = "SSL certificate problem: ";
  if (msg.starts_with(kPrefix)) msg.remove_prefix(kPrefix.size());
  constexpr std::string_view kName = "target host name '";
  // The host is what stands between the quotes: "... target host name 'a.example'" becomes "x509:
  // certificate is not valid for a.example". If the closing quote is absent, find gives npos and
  // the rest of the message is taken.
  if (size_t at = msg.find(kName); at != std::string_view::npos) {
    std::string_view host = msg.substr(at + kName.size());
    host = host.substr(0, host.find('\''));
    return fmt::format("x509: certificate is not valid for {}", host);
  }
  // Matching by prefix also covers longer forms, such as "self-signed certificate in certificate
  // chain". Both spellings are listed because OpenSSL versions differ in the hyphen.
  for (std::string_view unknown :
       {"unable to get local issuer certificate", "self-signed certificate",
        "self signed certificate", "unable to get issuer certificate",
        "unable to verify the first certificate"})
    if (msg.starts_with(unknown)) return "x509: certificate signed by unknown authority";
  if (msg.starts_with("certificate has expired") || msg.starts_with("certificate is not yet valid"))
    return "x509: certificate has expired or is not yet valid";
  return std::string(msg);
}

// Rounds up, so that a wait of 0.3 ms becomes 1 and not 0; with 0 the poll in pump() would return
// at once and spin until the limit had passed. Negative durations give 0.
long Millis(base::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<long>(ms);
}

}  // namespace

// ---- Slot and Pool ----

Slot::Slot() {
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
}

Slot::~Slot() {
  // Closing the cached connections calls CloseSocket on this slot.
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
}

// Tells whether a socket opened after the mark seq has finished its TCP connect. getpeername fails
// until then, which makes it a test that neither blocks nor disturbs curl's own use of the socket.
// Older sockets are skipped, since they belong to earlier transfers on this slot.
bool Slot::ConnectedSince(uint64_t seq) const {
  for (const auto& s : sockets) {
    if (s.seq <= seq) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

curl_socket_t Slot::Current() const {
  // curl names the connection's socket only once the transfer is over; its
  // local port tells it among the slot's sockets.
  long port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0)
    return CURL_SOCKET_BAD;
  for (const auto& s : sockets) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    // Stays 0 for another address family, which cannot match because port is known to be positive
    // here. The socket API gives ports in network byte order, hence ntohs.
    int at = 0;
    if (local.ss_family == AF_INET) {
      at = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    } else if (local.ss_family == AF_INET6) {
      at = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
    if (at == static_cast<int>(port)) return s.fd;
  }
  return CURL_SOCKET_BAD;
}

// Replaces curl's own socket() call so that the slot knows its descriptors and the order they were
// opened in. curl holds the slot's address as callback data, so a Slot must stay at one place in
// memory. SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec.
curl_socket_t Slot::OpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* slot = static_cast<Slot*>(p);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  slot->sockets.push_back({fd, slot->nextSeq++});
  return fd;
}

int Slot::CloseSocket(void* p, curl_socket_t fd) {
  auto* slot = static_cast<Slot*>(p);
  // The entry goes before the close, because the system may give the same number to the next
  // descriptor opened, and a leftover entry would then describe a foreign one.
  std::erase_if(slot->sockets, [fd](const Socket& s) { return s.fd == fd; });
  return ::close(fd);
}

Pool::Pool(const ClientOptions& opts) : opts_(opts) { GlobalInit(); }

Pool::~Pool() {
  {
    // stop_ is set under the mutex so that the reaper cannot test it, miss the change and then
    // sleep through the notification. The join must finish before the members the thread uses are
    // destroyed.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

// Body of the reaper thread: sleeps until the earliest expiry among the idle slots and destroys
// those that are due. With a timeout of 90 s and slots idle for 30 s and 80 s, it sleeps 10 s.
// Put() wakes it, and the times are then worked out again.
void Pool::reap() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (idle_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const MonoTime now = Clock::now();
    std::vector<std::unique_ptr<Slot>> expired;
    MonoTime next = MonoTime::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const MonoTime ends = (*it)->idleSince + opts_.idleConnTimeout;
      if (ends <= now) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        next = std::min(next, ends);
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();  // closes their connections outside the lock
      lock.lock();
      // The list may have changed while the mutex was free, so next is out of date and the scan
      // starts over.
      continue;
    }
    cv_.wait_until(lock, next);
  }
}

// Returns a slot last used for this origin, or a new one; null means curl could not make its
// handles. Expired slots of other origins are cleared on the way, which keeps expiry working even
// without the reaper thread. The caller owns the slot until it gives it to Put().
std::unique_ptr<Slot> Pool::Get(const std::string& origin) {
  std::vector<std::unique_ptr<Slot>> stale;
  std::unique_ptr<Slot> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const MonoTime now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (opts_.idleConnTimeout.count() > 0 && now - (*it)->idleSince > opts_.idleConnTimeout) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // The most recently used slot of the origin has the freshest connection.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin == origin) {
        found = std::move(*it);
        // A reverse iterator's base() points one element past the one it refers to, so it is
        // advanced first to make base() name the slot just taken. The erase invalidates it, hence
        // the immediate break.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  stale.clear();  // closes their connections outside the lock
  if (found) return found;
  auto slot = std::make_unique<Slot>();
  if (!slot->multi || !slot->easy) return nullptr;
  return slot;
}

void Pool::Put(std::unique_ptr<Slot> slot) {
  if (!slot) return;
  slot->idleSince = Clock::now();
  // Declared ahead of the locked block so that they are destroyed after the mutex is released:
  // closing connections can take time and would hold up the other threads.
  std::unique_ptr<Slot> dropped;
  std::unique_ptr<Slot> oldest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int same = 0;
    for (const auto& s : idle_)
      if (s->origin == slot->origin) ++same;
    // A limit of zero or less in either option keeps no slot at all. With maxIdleConnsPerHost at
    // 2, a third slot of the same origin is dropped and the two already idle stay.
    if (same >= opts_.maxIdleConnsPerHost || opts_.maxIdleConns <= 0) {
      dropped = std::move(slot);
    } else {
      idle_.push_back(std::move(slot));
      // Slots are added at the back, so the front one was returned first. With maxIdleConns at
      // 100, the 101st slot pushes that one out, whatever its origin.
      if (static_cast<int>(idle_.size()) > opts_.maxIdleConns) {
        oldest = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
      // The reaper starts only once there is something to expire. It may be started with the mutex
      // held, since reap() just waits for it until this block ends.
      if (opts_.idleConnTimeout.count() > 0 && !reaper_.joinable() && !stop_) {
        // Without a thread (a task limit reached), expiry is still checked
        // whenever a slot is taken; the next Put tries again.
        if (auto t = base::StartThread([this] { reap(); })) reaper_ = std::move(*t);
      }
    }
  }
  cv_.notify_all();
}

void Pool::CloseIdle() {
  // Outlives the locked block, so the swapped-out slots close their connections with the mutex
  // free. Slots in use by a transfer are not in the list and are untouched.
  std::vector<std::unique_ptr<Slot>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(idle_);
  }
}

// May run on another thread when the context ends. Holding mu across the test and the wake-up
// keeps releaseSlot() from clearing the pointer in between, after which the handle belongs to the
// pool or is gone.
void Waker::Wake() {
  std::lock_guard<std::mutex> lock(mu);
  if (multi) curl_multi_wakeup(multi);
}

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<Pool> pool, const base::Context& ctx, TransferSpec spec)
    : pool_(std::move(pool)),
      ctx_(ctx),
      spec_(std::move(spec)),
      waker_(std::make_shared<Waker>()) {}

Transfer::~Transfer() {
  // Must come before the lists are freed: curl does not copy them, and the handle refers to them
  // until releaseSlot() resets it.
  Close();
  if (headerList_) curl_slist_free_all(headerList_);
  if (connectToList_) curl_slist_free_all(connectToList_);
}

base::Result<std::unique_ptr<Transfer>> Transfer::Start(std::shared_ptr<Pool> pool,
                                                        const base::Context& ctx,
                                                        TransferSpec spec) {
  std::unique_ptr<Transfer> t(new Transfer(std::move(pool), ctx, std::move(spec)));
  // On failure t is destroyed here, and its Close() gives back a slot that setUp() had already
  // taken. The object lives on the heap because curl is given its address for the callbacks.
  TW_RETURN_IF_ERROR(t->setUp());
  return t;
}

// Takes a slot and sets every option anew, since releaseSlot() leaves the handle reset. Nothing is
// sent yet; that begins in AwaitHeaders().
base::Status Transfer::setUp() {
  TW_ASSIGN_OR_RETURN(url::HTTPURL parts, url::ParseHTTPURL(spec_.url));
  https_ = parts.scheme == "https";
  const ClientOptions& o = pool_->Options();

  slot_ = pool_->Get(parts.Origin());
  if (!slot_) return base::Fail(base::NewError("net/http: cannot make a curl handle"));
  slot_->origin = parts.Origin();
  {
    std::lock_guard<std::mutex> lock(waker_->mu);
    waker_->multi = slot_->multi;
  }
  CURL* e = slot_->easy;

  curlURL_ = spec_.url;
  bool setHost = false;
  if (https_ && !o.serverName.empty()) {
    // curl takes the TLS name from the URL: ask for the server name and
    // send the connection to the URL's own host.
    TW_ASSIGN_OR_RETURN(curlURL_, url::WithHost(spec_.url, o.serverName));
    std::string target = parts.host.find(':') != std::string::npos && parts.host[0] != '['
                             ? "[" + parts.host + "]"
                             : parts.host;
    connectTo_ = fmt::format("{}:{}:{}:{}", o.serverName, parts.port, target, parts.port);
    connectToList_ = curl_slist_append(nullptr, connectTo_.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectToList_);
    setHost = true;
  }

  curl_easy_setopt(e, CURLOPT_URL, curlURL_.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
    return base::Fail(base::NewError("net/http: curl lacks http/https support"));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errBuf_);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   o.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                           : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // curl takes 0 as its default of 300 s, not as no limit, so a large value is set instead. With
  // both limits given, curl's is one second longer than their sum, so that pump() normally reports
  // first: 30 s and 10 s give 41000 ms.
  long backstop = kNoConnectLimitMs;
  if (spec_.connectTimeout.count() > 0 && spec_.tlsHandshakeTimeout.count() > 0)
    backstop = Millis(spec_.connectTimeout + spec_.tlsHandshakeTimeout) + 1000;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, backstop);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (o.idleConnTimeout.count() > 0) {
    // Whole seconds, rounded down but at least 1: 2.9 s becomes 2 and 500 ms becomes 1.
    long secs = static_cast<long>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(o.idleConnTimeout).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs);
  }
  if (!o.proxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");

  switch (o.roots) {
    case TLSRoots::kSystem:
      break;
    case TLSRoots::kPEM: {
      // CURL_BLOB_COPY makes curl keep its own copy of the PEM text. Clearing the file and
      // directory settings leaves the given roots as the only ones, instead of adding them to the
      // system's.
      curl_blob blob{const_cast<char*>(o.rootsPEM.data()), o.rootsPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      if (curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
        return base::Fail(base::NewError("net/http: curl cannot take roots from memory"));
      break;
    }
    case TLSRoots::kInsecure:
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
  }

  // Headers: the caller's, and none of curl's own defaults that Go's client
  // would not send.
  bool hasUA = false, hasAccept = false, hasCT = false, hasExpect = false, hasHost = false;
  for (const auto& [key, values] : spec_.header) {
    // curl writes the framing headers itself from the size set below, and a caller's copy could
    // contradict it. Keys are compared by exact spelling, so they must be in canonical form to be
    // recognised here.
    if (key == "Content-Length" || key == "Transfer-Encoding") continue;
    if (key == "User-Agent") hasUA = true;
    if (key == "Accept") hasAccept = true;
    if (key == "Content-Type") hasCT = true;
    if (key == "Expect") hasExpect = true;
    if (key == "Host") hasHost = true;
    for (const auto& v : values) {
      // In curl's header lists "Name:" removes a header and "Name;" sends it with an empty value,
      // so an empty value needs the semicolon. The add() calls below use the first form to
      // suppress curl's defaults.
      std::string line = v.empty() ? key + ";" : key + ": " + v;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
  }
  auto add = [&](const std::string& line) {
    headerList_ = curl_slist_append(headerList_, line.c_str());
  };
  if (!hasUA && !spec_.userAgent.empty()) add("User-Agent: " + spec_.userAgent);
  if (!hasAccept) add("Accept:");
  if (!hasExpect) add("Expect:");
  if (spec_.sendBody && !hasCT) add("Content-Type:");
  // curl would derive Host from the rewritten URL, that is from the TLS server name; this restores
  // the authority the caller asked for.
  if (setHost && !hasHost) add("Host: " + parts.authority);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

  if (spec_.sendBody) {
    // For a reader the length may be negative, meaning unknown; onRead() then treats the body as
    // chunked.
    curl_off_t size =
        spec_.bodyReader ? spec_.contentLength : static_cast<curl_off_t>(spec_.body.size());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    // Replaces only the method word; CURLOPT_POST still makes curl send a body through onRead().
    if (spec_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method.c_str());
  } else if (spec_.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (spec_.method == "HEAD") {
    // Tells curl that no body follows the headers. Setting just the method word would leave it
    // waiting for the bytes that Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Slot::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, slot_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Slot::CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot_.get());
  // Marks the sockets that exist already. If nextSeq is 5 the mark is 4, and the first socket
  // opened for this transfer gets 5 and counts in ConnectedSince().
  socketSeq_ = slot_->nextSeq - 1;

  dialHost_ = parts.host;
  dialPort_ = parts.port;

  // A context that ends wakes the poll at once.
  stopWake_ = base::AfterFunc(ctx_, [w = waker_] { w->Wake(); });
  return base::Ok();
}

base::Status Transfer::AwaitHeaders() {
  // added_ turns false again when the transfer ends, so done_ is needed as well to keep a second
  // call from starting it anew. The clock starts here, so time between Start() and this call does
  // not count against the connect limit.
  if (!done_ && !added_) {
    start_ = Clock::now();
    lastProgress_ = start_;
    if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
      abort(base::NewError("net/http: cannot start the transfer"));
    } else {
      added_ = true;
    }
  }
  pump([this] { return headersDone_; });
  // Complete headers win over an error that came later in the same pump() call; Read() reports
  // that one after the buffered bytes.
  if (headersDone_) return base::Ok();
  if (err_) return base::Fail(err_);
  return base::Fail(base::NewError("net/http: malformed HTTP response"));
}

// Gives what is buffered first and only then the error or ErrEOF, so bytes that arrived before a
// failure are not lost. It waits only while the buffer is empty, and may return less than asked
// for. An empty buf gives 0 without moving the transfer.
base::Result<size_t> Transfer::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (buffered() == 0 && !done_) pump([this] { return buffered() > 0; });
  if (buffered() > 0) {
    size_t n = std::min(buf.size(), buffered());
    std::memcpy(buf.data(), buf_.data() + bufOff_, n);
    bufOff_ += n;
    if (bufOff_ == buf_.size()) {
      buf_.clear();
      bufOff_ = 0;
    }
    return n;
  }
  if (err_) return base::Fail(err_);
  return base::Fail(base::ErrEOF);
}

// May be called repeatedly and after the end: the first outcome stays in err_, and releaseSlot()
// does nothing more once the slot is gone.
void Transfer::Close() {
  if (!done_) abort(base::ErrClosed);
  releaseSlot();
}

// Drives curl on the caller's thread until pred holds or the transfer is over. finish() and
// abort() both give the slot away, so slot_ must not be used after either has run.
void Transfer::pump(const std::function<bool()>& pred) {
  if (done_ || !slot_) return;
  // Time the caller spent away from the transfer is not a stall.
  lastProgress_ = std::max(lastProgress_, Clock::now());
  while (!done_ && !pred()) {
    if (paused_ && buffered() < kMaxBuffered) {
      // Cleared before the call, because curl_easy_pause may deliver the held bytes to onWrite()
      // at once, which can set it again. For the same reason pred is tested again before anything
      // else.
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      continue;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot_->multi, &running);
    if (mc != CURLM_OK) {
      abort(base::NewError(std::string("net/http: ") + curl_multi_strerror(mc)));
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(slot_->multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == slot_->easy) {
        finish(m->data.result);
        // finish() has moved slot_ away, so evaluating the loop condition once more would
        // dereference null.
        break;
      }
    }
    // Bytes may have arrived in this round; without the test the poll could sleep although the
    // caller's condition is already met.
    if (done_ || pred()) break;
    base::Duration wait = kMaxPoll;
    if (Error e = checkLimits(Clock::now(), &wait)) {
      abort(e);
      break;
    }
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(Millis(wait)), nullptr);
  }
}

// Returns the error of the first limit that has passed, or an empty one, and shortens *wait to the
// nearest limit still ahead. A limit 300 ms away turns the 1000 ms wait into 300 ms, so pump()
// wakes in time to enforce it.
Error Transfer::checkLimits(MonoTime now, base::Duration* wait) {
  auto passed = [&](MonoTime at) {
    if (now >= at) return true;
    *wait = std::min(*wait, std::chrono::duration_cast<base::Duration>(at - now));
    return false;
  };
  if (ctx_.Done()) return ctx_.Err();
  if (spec_.deadline && passed(*spec_.deadline)) return ClientTimeout(headersDone_);

  CURL* e = slot_->easy;
  curl_off_t up = 0;
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
  // Both directions are summed, so a byte either way counts as progress. The time noted is that of
  // this check, not of the byte's arrival.
  if (up + received_ != progressMark_) {
    progressMark_ = up + received_;
    lastProgress_ = now;
  }
  if (!connected_) {
    // curl has no callback for the end of the TCP connect alone: onPrereq comes only after TLS.
    // The sockets are therefore asked directly, which separates the dial limit from the handshake
    // limit. A reused connection opens no socket and is noticed through prereq_.
    if (prereq_ || slot_->ConnectedSince(socketSeq_)) {
      connected_ = true;
      connectedAt_ = now;
    }
  }
  if (!connected_ && spec_.connectTimeout.count() > 0 && passed(start_ + spec_.connectTimeout))
    return TimeoutError(fmt::format("dial tcp {}: i/o timeout", dialAddress()));
  if (https_ && connected_ && !prereq_ && spec_.tlsHandshakeTimeout.count() > 0 &&
      passed(connectedAt_ + spec_.tlsHandshakeTimeout))
    return TimeoutError("net/http: TLS handshake timeout");

  if (spec_.sendBody && prereq_ && !written_) {
    int64_t total =
        spec_.bodyReader ? spec_.contentLength : static_cast<int64_t>(spec_.body.size());
    // Handing bytes to curl is not sending them: with 1000 bytes fed and 600 uploaded the request
    // is still going out, and the wait for the answer has not begun. For an unknown length, only
    // the reader's end tells that all was fed.
    bool allFed = total >= 0 ? fed_ >= total : readerEOF_;
    if (allFed && up >= fed_) {
      written_ = true;
      writtenAt_ = now;
    }
  }
  // Runs from the end of the request to the first header line. An interim 1xx line also sets
  // headBegun_; from then on the stall limit watches instead.
  if (!headBegun_ && written_ && spec_.responseHeaderTimeout.count() > 0 &&
      passed(writtenAt_ + spec_.responseHeaderTimeout))
    return TimeoutError("net/http: timeout awaiting response headers");

  // Bytes should be moving while the request goes out and while the answer
  // comes in; the wait in between has a limit of its own.
  bool moving = prereq_ && (!written_ || headBegun_);
  if (moving && spec_.stallTimeout.count() > 0 && passed(lastProgress_ + spec_.stallTimeout))
    return TimeoutError(fmt::format("net/http: transfer stalled: no data moved for {}",
                                    base::FormatDuration(spec_.stallTimeout)));
  return Error();
}

void Transfer::finish(CURLcode code) {
  if (done_) return;
  if (code != CURLE_OK) {
    // For a failed callback curl knows only that it was aborted, so the reason stored in cbErr_ is
    // preferred. curlError() queries the handle and must run before releaseSlot() resets it.
    err_ = cbErr_ ? cbErr_ : curlError(code);
  } else if (!headersDone_) {
    err_ = base::NewError("net/http: malformed HTTP response");
  }
  done_ = true;
  releaseSlot();
}

// Ends the transfer from outside curl. The callbacks must not call it, since curl forbids removing
// a handle from within them; they store cbErr_ and return an abort code instead.
void Transfer::abort(Error err) {
  if (done_) return;
  err_ = std::move(err);
  done_ = true;
  releaseSlot();
}

// The order matters: wake-ups are cut off first, then the handle leaves the multi handle, then it
// is reset so that no pointer into this transfer remains, and only then may the pool give the slot
// to another thread.
void Transfer::releaseSlot() {
  if (stopWake_) {
    (void)stopWake_();
    stopWake_ = nullptr;
  }
  {
    // A wake-up may be under way despite stopWake_(); taking the lock waits for it, and a later
    // one finds null.
    std::lock_guard<std::mutex> lock(waker_->mu);
    waker_->multi = nullptr;
  }
  if (!slot_) return;
  if (added_) {
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
  }
  curl_easy_reset(slot_->easy);
  pool_->Put(std::move(slot_));
}

// Prefers the address curl actually used, which tells apart the several addresses of one name.
// Before an address is known, or once the slot is gone, it falls back to the host and port of the
// URL.
std::string Transfer::dialAddress() const {
  if (slot_) {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(slot_->easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip && port > 0) return net::JoinHostPort(ip, std::to_string(port));
  }
  return net::JoinHostPort(dialHost_, dialPort_);
}

Error Transfer::curlError(CURLcode code) {
  CURL* e = slot_->easy;
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  // The buffer has curl's detailed message, but not every failure fills it; the general text for
  // the code stands in then.
  std::string msg = errBuf_[0] ? std::string(TrimCRLF(errBuf_)) : curl_easy_strerror(code);
  auto conn = [&]() {
    char* lip = nullptr;
    long lport = 0;
    curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &lip);
    curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &lport);
    std::string remote = dialAddress();
    if (lip && *lip && lport > 0)
      return net::JoinHostPort(lip, std::to_string(lport)) + "->" + remote;
    return remote;
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::NewError(fmt::format("dial tcp: lookup {}: no such host", dialHost_));
    case CURLE_COULDNT_CONNECT:
      if (osErr != 0)
        return ErrnoWrapped(fmt::format("dial tcp {}: connect: {}", dialAddress(),
                                        base::ErrnoText(static_cast<int>(osErr))),
                            static_cast<int>(osErr));
      return base::NewError(fmt::format("dial tcp {}: {}", dialAddress(), msg));
    case CURLE_OPERATION_TIMEDOUT:
      // Reached when curl's own limit fires before ours. The phase is told by the same flags as in
      // checkLimits(), so the texts are the same.
      if (!connected_ && !prereq_)
        return TimeoutError(fmt::format("dial tcp {}: i/o timeout", dialAddress()));
      if (https_ && !prereq_) return TimeoutError("net/http: TLS handshake timeout");
      return TimeoutError("net/http: " + msg);
    case CURLE_PEER_FAILED_VERIFICATION:
      return base::WrapErrors("tls: failed to verify certificate: " + VerifyReason(msg),
                              {ErrTLSVerify});
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      return base::NewError("tls: " + msg);
    case CURLE_GOT_NOTHING:
      return base::ErrEOF;
    case CURLE_PARTIAL_FILE:
      return base::ErrUnexpectedEOF;
    case CURLE_RECV_ERROR:
      if (osErr != 0)
        return ErrnoWrapped(
            fmt::format("read tcp {}: read: {}", conn(), base::ErrnoText(static_cast<int>(osErr))),
            static_cast<int>(osErr));
      return base::NewError("net/http: " + msg);
    case CURLE_SEND_ERROR:
      if (osErr != 0)
        return ErrnoWrapped(fmt::format("write tcp {}: write: {}", conn(),
                                        base::ErrnoText(static_cast<int>(osErr))),
                            static_cast<int>(osErr));
      return base::NewError("net/http: " + msg);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::NewError("net/http: malformed HTTP response: " + msg);
    default:
      return base::NewError("net/http: " + msg);
  }
}

// ---- curl callbacks (on the thread inside pump) ----

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t total = size * n;
  t->received_ += static_cast<int64_t>(total);
  t->headBegun_ = true;
  if (t->headersDone_) return total;  // trailers

  std::string_view line = TrimCRLF(std::string_view(data, total));
  if (line.starts_with("HTTP/")) {
    // A new head: the first, or the one after a 1xx answer.
    t->header.Clear();
    t->statusCode = 0;
    t->reason.clear();
    size_t sp = line.find(' ');
    t->proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      // "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", status 404 and reason "Not Found";
      // "HTTP/2 200" leaves the reason empty. With fewer than three digits statusCode stays 0, the
      // headers never count as done, and finish() reports a malformed response.
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9')
        code = code * 10 + (rest[i++] - '0');
      if (i == 3) t->statusCode = code;
      t->reason = std::string(base::TrimSpace(rest.substr(i)));
    }
    return total;
  }
  if (line.empty()) {
    // A blank line after 100 or 103 ends only an interim head, and the next status line clears
    // what it brought. 101 is final despite being a 1xx, as no further HTTP head follows it.
    if (t->statusCode >= 200 || t->statusCode == 101) t->headersDone_ = true;
    return total;
  }
  if (line[0] == ' ' || line[0] == '\t') return total;  // obsolete line folding
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  std::string_view key = base::TrimSpace(line.substr(0, colon));
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  t->header.Add(key, std::string(value));
  return total;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t total = size * n;
  // Tested before appending, so the buffer may pass the limit by one delivery: 262143 bytes held
  // plus 16384 new make 278527. On a pause nothing is consumed; curl keeps these bytes and
  // delivers them again after pump() resumes it, so they must not be counted here.
  if (t->buffered() >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->bufOff_ > 0 && t->bufOff_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufOff_ = 0;
  }
  t->buf_.append(data, total);
  t->received_ += static_cast<int64_t>(total);
  return total;
}

namespace {

// Leaves a chunked body in the middle of a chunk before its connection is
// reset. Some servers (libcups's among them) read a connection that ends, or
// is reset, between two chunks as the body's end; in the middle of a chunk
// they see the cut. curl asks for more of the body only once all it read
// before has gone to the socket, so the chunk starts where the last one
// ended.
void cutChunk(curl_socket_t fd) {
  // The size is hexadecimal, so the header announces 4096 bytes and a single one follows. The send
  // is a best effort: it neither blocks pump() nor raises SIGPIPE, and its result is ignored.
  constexpr std::string_view kPart = "1000\r\n\n";
  (void)::send(fd, kPart.data(), kPart.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

size_t Transfer::onRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t room = size * n;
  if (!t->spec_.bodyReader) {
    // A body of 100000 bytes with room for 65536 goes out as 65536, then 34464, then 0, which
    // tells curl that it is complete.
    size_t left = t->spec_.body.size() - t->bodyOff_;
    size_t k = std::min(room, left);
    std::memcpy(data, t->spec_.body.data() + t->bodyOff_, k);
    t->bodyOff_ += k;
    t->fed_ += static_cast<int64_t>(k);
    if (k == 0) t->readerEOF_ = true;
    return k;
  }
  const int64_t length = t->spec_.contentLength;
  if (length < 0 && t->resetOnClose_ == CURL_SOCKET_BAD) {
    // A chunked body that ends part way, for whatever reason (the reader
    // failed, a limit, the context, this process killed), must not look to
    // the server like one closed early by its sender: many servers take an
    // end of the connection for the end of the body. A reset says the
    // request was cut.
    curl_socket_t fd = t->slot_->Current();
    if (fd != CURL_SOCKET_BAD) {
      (void)net::SetZeroLinger(fd, true);
      t->resetOnClose_ = fd;
    }
  }
  if (length >= 0) {
    int64_t left = length - t->fed_;
    // Stops at the declared length without asking the reader for more, so surplus bytes in it are
    // left unread. Below, room is cut to the rest: with length 10 and 8 bytes fed, 2 are asked
    // for.
    if (left <= 0) {
      t->readerEOF_ = true;
      return 0;
    }
    room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), left));
  }
  // A Reader gives at least one byte or an error; guard against one that
  // does not, since curl would take 0 for the end of the body.
  for (int tries = 0; tries < 100; ++tries) {
    auto r = t->spec_.bodyReader->Read(std::span<char>(data, room));
    // Time spent waiting for the reader is not the connection's stall.
    t->lastProgress_ = Clock::now();
    if (r) {
      if (*r == 0) continue;
      t->fed_ += static_cast<int64_t>(*r);
      return *r;
    }
    if (base::Is(r.error(), base::ErrEOF)) {
      t->readerEOF_ = true;
      // The body is complete, so the connection goes back to an ordinary close; left armed,
      // closing it later could discard data the server had not yet received.
      if (t->resetOnClose_ != CURL_SOCKET_BAD) {
        (void)net::SetZeroLinger(t->resetOnClose_, false);
        t->resetOnClose_ = CURL_SOCKET_BAD;
      }
      // Ending normally here would leave the server waiting for bytes that never come. A length of
      // 100 with 80 fed aborts with "http: ContentLength=100 with Body length 80".
      if (length >= 0 && t->fed_ < length) {
        t->cbErr_ = base::NewError(
            fmt::format("http: ContentLength={} with Body length {}", length, t->fed_));
        return CURL_READFUNC_ABORT;
      }
      return 0;
    }
    t->cbErr_ = r.error();
    if (t->resetOnClose_ != CURL_SOCKET_BAD) cutChunk(t->resetOnClose_);
    return CURL_READFUNC_ABORT;
  }
  t->cbErr_ = base::NewError("http: request body reader returned no data");
  return CURL_READFUNC_ABORT;
}

// curl rewinds the body when it sends the request again on a new
// connection, after a reused one turned out to be closed by the server.
int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  // Nothing was taken from the reader yet, so the request can be repeated even without getBody.
  if (t->fed_ == 0) return CURL_SEEKFUNC_OK;
  if (!t->spec_.bodyReader) {
    t->bodyOff_ = 0;
  } else {
    if (!t->spec_.getBody) return CURL_SEEKFUNC_CANTSEEK;
    auto fresh = t->spec_.getBody();
    if (!fresh || !*fresh) return CURL_SEEKFUNC_FAIL;
    t->spec_.bodyReader = std::move(*fresh);
  }
  t->fed_ = 0;
  t->readerEOF_ = false;
  // Refers to the connection being given up; the next onRead() finds and arms the new one.
  t->resetOnClose_ = CURL_SOCKET_BAD;
  return CURL_SEEKFUNC_OK;
}

// curl calls this when the connection is ready, TLS included, and just before it sends the
// request, also on a reused connection. It thus ends the connect and handshake phases for
// checkLimits().
int Transfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  const MonoTime now = Clock::now();
  t->prereq_ = true;
  if (!t->connected_) {
    t->connected_ = true;
    t->connectedAt_ = now;
  }
  t->lastProgress_ = now;
  // With no body the request counts as written at once, which starts the wait for the response
  // headers.
  if (!t->spec_.sendBody) {
    t->written_ = true;
    t->writtenAt_ = now;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace tarnwick::http::detail
