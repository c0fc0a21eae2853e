// Internal to the client: the connection pool and one exchange on libcurl.
//
// A Slot is one curl multi handle with one easy handle; the multi handle's
// connection cache keeps the slot's idle connections, so handing out slots
// is handing out connections. Only the thread that holds a slot touches its
// handles; the one exception is curl_multi_wakeup, which a context's end
// calls from another thread under Waker::mu.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/http/client.h"
#include "internal/http/header.h"

namespace tarnwick::http::detail {

struct Slot {
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // "scheme://host:port" of the last exchange, for matching.
  std::string origin;
  base::MonoTime idleSince;

  // The sockets of the slot's connections, opened and closed through
  // callbacks whose data is the slot (connections outlive the exchange that
  // made them), numbered in the order they were opened.
  struct Socket {
    curl_socket_t fd;
    uint64_t seq;
  };
  std::vector<Socket> sockets;
  uint64_t nextSeq = 1;
  // Whether a socket opened after seq has finished connecting.
  [[nodiscard]] bool ConnectedSince(uint64_t seq) const;
  // The socket of the connection the transfer uses now, or CURL_SOCKET_BAD.
  [[nodiscard]] curl_socket_t Current() const;
  static curl_socket_t OpenSocket(void* slot, curlsocktype purpose, curl_sockaddr* addr);
  static int CloseSocket(void* slot, curl_socket_t fd);
};

// The idle slots of a client and its copies. Any thread may call Get, Put
// and CloseIdle. With an idle time-out, a reaper thread (started with the
// first idle slot, joined by the destructor) closes each idle slot's
// connections when its time ends, so that a printer's connection is not
// left half-closed until the next request happens to look.
class Pool {
 public:
  explicit Pool(const ClientOptions& opts);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Stops and joins the reaper; closes the idle connections.
  ~Pool();

  // An idle slot that last talked to origin, or a new one.
  [[nodiscard]] std::unique_ptr<Slot> Get(const std::string& origin);
  // Takes a slot back after its exchange ended.
  void Put(std::unique_ptr<Slot> slot);
  void CloseIdle();

  // Connection-level settings, constant after construction.
  [[nodiscard]] const ClientOptions& Options() const { return opts_; }

 private:
  void reap();

  const ClientOptions opts_;

  std::mutex mu_;                            // guards idle_, stop_ and reaper_
  std::condition_variable cv_;               // wakes the reaper: a slot came back, or stop_
  std::vector<std::unique_ptr<Slot>> idle_;  // oldest first
  bool stop_ = false;
  std::thread reaper_;  // running once a slot went idle with a time-out set
};

// What one exchange (one request, no redirects) needs.
struct TransferSpec {
  std::string method;
  std::string url;
  Header header;
  std::string body;
  std::shared_ptr<base::io::Reader> bodyReader;
  int64_t contentLength = -1;
  std::function<base::Result<std::shared_ptr<base::io::Reader>>()> getBody;
  bool sendBody = false;

  std::optional<base::MonoTime> deadline;  // the client's overall time-out
  base::Duration connectTimeout{0};
  base::Duration tlsHandshakeTimeout{0};
  base::Duration responseHeaderTimeout{0};
  base::Duration stallTimeout{0};
  std::string userAgent;
};

// Wakes a slot's poll from another thread while the slot is in use.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  void Wake();
};

class Transfer {
 public:
  // Starts the exchange; nothing is sent until AwaitHeaders.
  [[nodiscard]] static base::Result<std::unique_ptr<Transfer>> Start(std::shared_ptr<Pool> pool,
                                                                     const base::Context& ctx,
                                                                     TransferSpec spec);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the exchange until the final answer's headers have arrived. The
  // error is the bare cause (the caller wraps it in a URLError).
  [[nodiscard]] base::Status AwaitHeaders();
  // Reads body bytes: ErrEOF at the end.
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf);
  // Ends the exchange; its connection is reused only if it had finished.
  void Close();

  // The final answer's head, valid after AwaitHeaders succeeded.
  int statusCode = 0;
  std::string reason;
  std::string proto;
  Header header;

 private:
  Transfer(std::shared_ptr<Pool> pool, const base::Context& ctx, TransferSpec spec);

  base::Status setUp();
  // Runs curl until pred() holds or the exchange ends.
  void pump(const std::function<bool()>& pred);
  // The error of a limit that has passed, or nil; *wait is lowered to the
  // time until the next limit.
  base::Error checkLimits(base::MonoTime now, base::Duration* wait);
  void finish(CURLcode code);
  void abort(base::Error err);
  void releaseSlot();
  base::Error curlError(CURLcode code);
  std::string dialAddress() const;
  [[nodiscard]] size_t buffered() const { return buf_.size() - bufOff_; }

  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onPrereq(void* self, char* remoteIP, char* localIP, int remotePort, int localPort);

  std::shared_ptr<Pool> pool_;
  base::Context ctx_;
  TransferSpec spec_;
  std::unique_ptr<Slot> slot_;
  std::shared_ptr<Waker> waker_;
  std::function<bool()> stopWake_;
  curl_slist* headerList_ = nullptr;
  std::string curlURL_;
  std::string connectTo_;
  curl_slist* connectToList_ = nullptr;
  char errBuf_[CURL_ERROR_SIZE] = {};
  bool https_ = false;
  // Host (without brackets) and port the connection goes to.
  std::string dialHost_;
  std::string dialPort_;

  // Request body progress.
  size_t bodyOff_ = 0;
  bool readerEOF_ = false;
  int64_t fed_ = 0;
  // The connection whose close resets it while a chunked body is unfinished
  // (CURL_SOCKET_BAD when none).
  curl_socket_t resetOnClose_ = CURL_SOCKET_BAD;
  // Why a callback stopped the transfer (the body reader's error, ...).
  base::Error cbErr_;

  // Answer progress.
  bool headBegun_ = false;  // any byte of an answer arrived
  bool headersDone_ = false;
  bool paused_ = false;
  std::string buf_;
  size_t bufOff_ = 0;
  int64_t received_ = 0;

  // Phases and the clock.
  bool added_ = false;
  bool done_ = false;
  bool connected_ = false;
  bool prereq_ = false;
  bool written_ = false;
  base::MonoTime start_;
  base::MonoTime connectedAt_;
  base::MonoTime writtenAt_;
  base::MonoTime lastProgress_;
  int64_t progressMark_ = -1;
  uint64_t socketSeq_ = 0;  // sockets opened after this belong to this exchange
  base::Error err_;
};

}  // namespace tarnwick::http::detail
