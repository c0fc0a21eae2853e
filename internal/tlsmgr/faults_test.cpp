// Authorities that answer errors, garbage or nothing, files under the data
// folder that are torn or not ours, and the small codecs of the client.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/base/digest.h"
#include "internal/base/random.h"
#include "internal/http/test_recorder.h"
#include "internal/net/tcp.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/testutil.h"
#include "internal/tlsmgr/acme.h"
#include "internal/tlsmgr/jws.h"
#include "internal/tlsmgr/manager.h"
#include "internal/tlsmgr/storage.h"

namespace tarnwick::tlsmgr {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty expected
// content still fails when the file has gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ASSERT_TRUE needs a void function and returns from this helper alone: after a failed write the
// calling test runs on, already marked as failed.
void writeFile(const std::string& path, const std::string& data) {
  auto st = writeFileAtomic(path, data, 0600);
  ASSERT_TRUE(st) << st.error().Text();
}

// Polls Status() until it carries an error and returns false once limit has passed. An error taken
// over from a stored back-off counts as well as a fresh one, so a true result alone does not prove
// that the authority was asked.
bool waitForError(Manager& m, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (m.Status().err) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Short waits for loopback authorities. InterruptedOrderStillSpacesTheNext depends on the 3 s
// request timeout being well above its 300 ms sleep, so that closing the manager, and not a
// timeout, ends the request.
ManagerOptions quick() {
  ManagerOptions o;
  o.pollInterval = 100ms;
  o.requestTimeout = 3s;
  return o;
}

// A loopback "authority" that answers every connection the same way and
// counts them.
class BadAuthority {
 public:
  // reply: the whole answer written after the request's head; empty closes
  // the connection without a word.
  explicit BadAuthority(std::string reply) : reply_(std::move(reply)) {
    // Port 0 lets the system choose a free port; url() reads the real one back from the listener.
    auto ln = net::Listen("127.0.0.1:0");
    ln_ = std::shared_ptr<net::Listener>(std::move(*ln));
    // Connections are served one after another on this thread. The loop ends when Accept fails,
    // which the destructor brings about by closing the listener.
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        // Counted before anything is read, so a connection that sends no request shows up too.
        // hits() is therefore a number of connections, not of complete requests.
        ++hits_;
        std::string head;
        char buf[4096];
        (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
        // Searching the whole of head each time finds a blank line that was split between two
        // reads. A body after the head is not waited for.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          // End of stream, an error or the 2 s deadline stops the reading, and the reply is still
          // sent.
          if (!n || *n == 0) break;
          head.append(buf, *n);
        }
        // With an empty reply the connection closes unanswered, which the client reports as EOF
        // (the "nothing" case below).
        if (!reply_.empty()) (void)(*c)->Write(reply_);
        (void)(*c)->Close();
      }
    });
  }
  ~BadAuthority() {
    (void)ln_->Close();
    // The listener has to be closed first: the thread sits in Accept, and joining it before that
    // would hang. The join also ends the thread's use of the members before they are destroyed.
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://" + ln_->Addr() + "/dir"; }
  [[nodiscard]] int hits() const { return hits_.load(); }

 private:
  std::string reply_;
  std::shared_ptr<net::Listener> ln_;
  std::thread thread_;
  // Atomic because the accept thread counts while the test's thread reads. It is declared after
  // thread_, yet is ready in time, since the thread starts in the constructor's body, after all
  // members are initialised.
  std::atomic<int> hits_{0};
};

// Each line in headers must bring its own CRLF, because the text is pasted in as it is and the
// next CRLF ends the head. With empty headers and body the result is the status line, Connection:
// close, Content-Length: 0 and a blank line.
std::string answer(std::string status, std::string headers, std::string body) {
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

// Each case runs two managers over one data folder: the first meets the bad answer and stores a
// wait, the second must show the same error without connecting. A first failure waits 1m0s unless
// the authority names a time: Retry-After: 120 gives 2m0s.
TEST(BadAuthorityTest, SelfSignedStaysErrorShownBackOffHolds) {
  struct Case {
    std::string name, reply, wantErr, wantRetry;
  } cases[] = {
      {"problem with Retry-After",
       answer("503 Service Unavailable",
              "Content-Type: application/problem+json\r\nRetry-After: 120\r\n",
              R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})"),
       "503 urn:ietf:params:acme:error:serverInternal: down", "2m0s"},
      {"garbage", answer("200 OK", "Content-Type: text/html\r\n", "<html>\xff\xfe</html>"),
       "the answer is not an ACME object", "1m0s"},
      {"JSON of the wrong shape",
       answer("200 OK", "Content-Type: application/json\r\n",
              R"({"newNonce":7,"newAccount":["x"],"newOrder":null})"),
       "the answer is not an ACME object", "1m0s"},
      {"error without a document", answer("500 Internal Server Error", "", ""),
       "500 (no problem document)", "1m0s"},
      {"nothing", "", "EOF", "1m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture, folder and authority for each case keep the counts below to this case and
    // start the failures from zero.
    testutil::LogCapture logs;
    testutil::TempDir dir("tw-bad");
    BadAuthority auth(c.reply);
    auto m = Manager::New("print.test", "", dir.Join("data"), false, auth.url(), false, quick());
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Start(base::Context::Background()));
    ASSERT_TRUE(waitForError(**m));
    CertStatus st = (*m)->Status();
    EXPECT_EQ(st.issuer, "self-signed");
    EXPECT_NE(st.err.Text().find(c.wantErr), std::string::npos) << st.err.Text();
    // The self-signed certificate is served meanwhile, but it is not offered for signing: the
    // second value stays false.
    EXPECT_FALSE((*m)->SigningCert().second);
    (*m)->Close();
    auto warn = logs->With("tlsmgr: certificate order failed");
    // One warning means one failed order. The shortest wait is a minute, so a second order cannot
    // fall due while the case runs.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].Get("retry_in"), c.wantRetry);
    // Taken after Close, when the first manager can add no more connections; the second manager is
    // measured against this number.
    int hits = auth.hits();
    EXPECT_GE(hits, 1);

    // The stored wait holds for the next manager and shows the error.
    Storage store(dir.Join("data"), auth.url(), "print.test");
    auto bo = store.LoadBackoff();
    ASSERT_TRUE(bo) << bo.error().Text();
    EXPECT_EQ(bo->failures, 1);
    // The shortest wait is 60 s; asking for more than 50 s leaves 10 s for the time spent since
    // the failure.
    EXPECT_GT(bo->next, base::Now() + 50s);
    auto again =
        Manager::New("print.test", "", dir.Join("data"), false, auth.url(), false, quick());
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->Start(base::Context::Background()));
    ASSERT_TRUE(waitForError(**again, 5s));
    // The second manager knows the error from the stored file, so the texts are compared and not
    // the error values.
    EXPECT_EQ((*again)->Status().err.Text(), st.err.Text());
    // Gives a manager that wrongly ignored the wait time to connect and be counted.
    std::this_thread::sleep_for(500ms);
    (*again)->Close();
    EXPECT_EQ(auth.hits(), hits) << "the new manager asked the authority during the wait";
  }
}

TEST(BadAuthorityTest, NoAuthorityAtAll) {
  testutil::TempDir dir("tw-bad");
  int port = testutil::FreePort();  // nothing listens there
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dir";
  auto m = Manager::New("print.test", "", dir.Join("data"), false, url, false, quick());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  ASSERT_TRUE(waitForError(**m));
  // base::Is looks for the cause inside the reported error, so the text around it may change
  // without breaking this check.
  EXPECT_TRUE(base::Is((*m)->Status().err, base::ErrConnRefused)) << (*m)->Status().err.Text();
  EXPECT_EQ((*m)->Status().issuer, "self-signed");
}

TEST(BackoffTest, DoublesAndExpires) {
  // A stored wait that has passed lets the next order go out; the failures
  // counted before make the next wait longer.
  testutil::TempDir dir("tw-bad");
  BadAuthority auth(answer("500 Internal Server Error", "", ""));
  Storage store(dir.Join("data"), auth.url(), "print.test");
  // Two failures are on record and the wait ended long ago, so the order goes out at once and its
  // failure is the third. It must be written before Start, or the manager would begin with no
  // failures.
  writeFile(store.domainDir() + "/backoff.json",
            R"({"failures":2,"next":"2020-01-01T00:00:00Z","last_error":"old"})");
  testutil::LogCapture logs;
  auto m = Manager::New("print.test", "", dir.Join("data"), false, auth.url(), false, quick());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  auto end = std::chrono::steady_clock::now() + 20s;
  // The log is polled and not Status().err, because the stored file already brings a last_error
  // and an error there would not show that a new order had failed.
  while (logs->With("tlsmgr: certificate order failed").empty() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  (*m)->Close();
  auto warn = logs->With("tlsmgr: certificate order failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("failures"), "3");
  // One minute after the first failure, doubled for the second and again for the third: 1, 2, 4
  // minutes.
  EXPECT_EQ(warn[0].Get("retry_in"), "4m0s");
  EXPECT_GE(auth.hits(), 1);
}

TEST(BackoffTest, InterruptedOrderStillSpacesTheNext) {
  // An authority that never answers: the manager is closed mid-order (a
  // settings save); the next manager waits out the spacing instead of
  // ordering at once.
  auto ln = net::Listen("127.0.0.1:0");
  // Nobody calls Accept on this listener. The system still completes the connection, so the client
  // sends its request and waits for an answer that does not come. ln must live to the end of the
  // test, or connections would be refused instead.
  ASSERT_TRUE(ln);
  std::string url = "http://" + (*ln)->Addr() + "/dir";
  testutil::TempDir dir("tw-bad");
  testutil::LogCapture logs;
  {
    // The inner scope destroys the first manager before the second opens the same folder, as in a
    // restart.
    auto m = Manager::New("print.test", "", dir.Join("data"), false, url, false, quick());
    ASSERT_TRUE((*m)->Start(base::Context::Background()));
    std::this_thread::sleep_for(300ms);
    (*m)->Close();
  }
  // Closing the manager mid-order is not logged as a failed order; the wait seen below comes from
  // the spacing between orders.
  EXPECT_TRUE(logs->With("tlsmgr: certificate order failed").empty());
  auto m = Manager::New("print.test", "", dir.Join("data"), false, url, false, quick());
  ASSERT_TRUE((*m)->Start(base::Context::Background()));
  std::this_thread::sleep_for(300ms);
  (*m)->Close();
  EXPECT_EQ(logs->With("tlsmgr: waiting before the next order").size(), 1u);
}

TEST(StorageTest, TornOrForeignFiles) {
  auto realKey = ECKey::Generate();
  ASSERT_TRUE(realKey);
  // Half of a real key keeps the BEGIN line and loses the END line, as a write cut short would
  // leave it.
  std::string half = realKey->PEM().substr(0, realKey->PEM().size() / 2);
  // file is relative to the account's folder, and exactly one of wantErr and wantWarn is set. An
  // unusable account key stops the manager with an error, while the other files cost a warning and
  // the work goes on.
  struct Case {
    std::string name, file, content;
    // Either the error Status shows, or the warning logged (and the
    // manager goes on to the authority).
    std::string wantErr, wantWarn;
  } cases[] = {
      {"garbage account key", "account.key", "not a key at all\n",
       "account.key: not an ECDSA P-256 private key (remove or replace the file)", ""},
      {"torn account key", "account.key", half, "not an ECDSA P-256 private key", ""},
      {"account record", "account.json", "{\"url\":", "",
       "tlsmgr: account record unusable; asking the authority for it"},
      {"certificate", "print.test/cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB", "",
       "tlsmgr: stored certificate unusable; ordering a new one"},
      {"key and certificate", "print.test/pair.pem", half + "\n-----BEGIN CERTIFICATE-----\nMIIB",
       "", "tlsmgr: stored certificate unusable; ordering a new one"},
      {"back-off", "print.test/backoff.json", "\x01\x02{{", "",
       "tlsmgr: stored back-off unusable; ignoring it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("tw-torn");
    testutil::LogCapture logs;
    // Nothing listens on this port, so a connection refused error proves that the manager got past
    // the bad file and tried the authority.
    int port = testutil::FreePort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dir";
    Storage store(dir.Join("data"), url, "print.test");
    // cert.pem is read together with key.pem, so a good key is put beside it to make the
    // certificate the one bad part. The next line does the same for the account record and its
    // key.
    if (c.file == "print.test/cert.pem") writeFile(store.domainDir() + "/key.pem", realKey->PEM());
    if (c.file == "account.json") writeFile(store.accountDir() + "/account.key", realKey->PEM());
    writeFile(store.accountDir() + "/" + c.file, c.content);
    auto m = Manager::New("print.test", "", dir.Join("data"), false, url, false, quick());
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Start(base::Context::Background()));
    ASSERT_TRUE(waitForError(**m));
    (*m)->Close();
    // Status still holds the last error after Close.
    std::string err = (*m)->Status().err.Text();
    if (!c.wantErr.empty()) {
      EXPECT_NE(err.find(c.wantErr), std::string::npos) << err;
      // Not replaced: it may be someone's.
      EXPECT_EQ(readFile(store.accountDir() + "/" + c.file), c.content);
    } else {
      EXPECT_EQ(logs->With(c.wantWarn).size(), 1u);
      EXPECT_TRUE(base::Is((*m)->Status().err, base::ErrConnRefused)) << err;
    }
    EXPECT_EQ((*m)->Status().issuer, "self-signed");
  }
}

TEST(StorageTest, WritesAreAtomicAndKeysPrivate) {
  testutil::TempDir dir("tw-store");
  // The folder's name comes from the URL: the scheme is dropped, the host put in lower case, and
  // the colon, slash and question mark become dashes.
  Storage store(dir.Join("data"), "https://Acme.Example:14000/dir?x", "print.test");
  EXPECT_EQ(store.accountDir(), dir.Join("data") + "/certs/acme/acme.example-14000-dir-x");
  ::umask(0);
  // The first call makes the key and writes it. With the umask at 0 the mode on disk is the one
  // the code asked for, so 0600 below cannot be the umask's doing.
  auto key = store.AccountKey();
  ASSERT_TRUE(key);
  struct stat sb {};
  ASSERT_EQ(::stat((store.accountDir() + "/account.key").c_str(), &sb), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ::umask(022);
  // The same key comes back.
  auto again = store.AccountKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JWK(), key->JWK());
  ASSERT_TRUE(store.SaveAccountURL("https://a/acct/1"));
  EXPECT_EQ(*store.AccountURL(), "https://a/acct/1");
  // Nothing is left under a temporary name.
  auto ls = testutil::RunProcess({"sh", "-c", "find '" + dir.path() + "' -name '*.tmp-*'"});
  EXPECT_EQ(ls.out, "");
  // A missing certificate is ErrNotExist, not a parse failure.
  auto c = store.LoadCert();
  ASSERT_FALSE(c);
  // No certificate was saved in this store, so the error must be told apart from that of a damaged
  // file, which TornOrForeignFiles expects to be logged as unusable.
  EXPECT_TRUE(base::Is(c.error(), base::ErrNotExist));
}

// Writes the pair in a child whose files may not grow beyond limit bytes
// (as on a full disk); true when SaveCert succeeded there.
bool saveCertWithFileLimit(Storage& store, const CertPtr& c, rlim_t limit) {
  // The file size limit holds for a whole process, and an unprivileged one cannot raise its hard
  // limit again, so it is set in a child. SIGXFSZ is ignored there because its default action
  // kills the process; ignored, the write fails with an error that SaveCert can report.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // _exit leaves without running destructors or exit handlers, so the child does not clean up
    // objects that the parent's test still uses, nor flush its buffered output a second time.
    _exit(store.SaveCert(c->ChainPEM(), c->KeyPEM()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as a failed save as well.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StorageTest, AnInterruptedReplacementLeavesAMatchingPair) {
  base::Time now = base::Now();
  // Start times a day apart make two distinct certificates, so the checks below can tell which
  // pair was loaded.
  auto oldCert = genSelfSigned("print.test", now - std::chrono::hours(24));
  auto newCert = genSelfSigned("print.test", now);
  ASSERT_TRUE(oldCert && newCert);
  // Written with the first key and then the chain, the key alone fits in
  // the limit and the rest does not.
  const rlim_t limit = (*newCert)->KeyPEM().size() + 64;
  // The limit is the key's size plus 64 bytes. A chain longer than 64 bytes therefore cannot fit
  // behind the key, and without this check the disk-full case might save the pair completely.
  ASSERT_GT((*newCert)->ChainPEM().size(), 64u);
  struct Case {
    std::string name;
    // Leaves the folder as the interruption would; the pair to load.
    std::function<void(Storage&)> leave;
    CertPtr want;
  } cases[] = {
      {"the disk fills while the new pair is written",
       [&](Storage& s) {
         ASSERT_TRUE(s.SaveCert((*oldCert)->ChainPEM(), (*oldCert)->KeyPEM()));
         // The save must fail and must also leave the stored old pair untouched; LoadCert below
         // checks the second part.
         EXPECT_FALSE(saveCertWithFileLimit(s, *newCert, limit));
       },
       *oldCert},
      {"a crash leaves the new pair's temporary file half written",
       [&](Storage& s) {
         ASSERT_TRUE(s.SaveCert((*oldCert)->ChainPEM(), (*oldCert)->KeyPEM()));
         std::string half = (*newCert)->KeyPEM() + (*newCert)->ChainPEM();
         // half holds the complete text until substr cuts it here. The name has the .tmp- form of
         // a temporary file, and LoadCert must pass over it.
         writeFile(s.domainDir() + "/pair.pem.tmp-0a1b2c3d4e5f", half.substr(0, half.size() / 2));
       },
       *oldCert},
      {"a pair stored as cert.pem and key.pem by the layout before",
       [&](Storage& s) {
         // No pair.pem exists in this case, so LoadCert has to fall back to the two separate
         // files.
         writeFile(s.domainDir() + "/key.pem", (*oldCert)->KeyPEM());
         writeFile(s.domainDir() + "/cert.pem", (*oldCert)->ChainPEM());
       },
       *oldCert},
      {"a crash after the new pair, before the layout before is removed",
       [&](Storage& s) {
         // With both layouts present pair.pem must win; otherwise the replaced certificate would
         // come back after a crash.
         ASSERT_TRUE(s.SaveCert((*newCert)->ChainPEM(), (*newCert)->KeyPEM()));
         // The old pair, as it was before the removal that did not run.
         writeFile(s.domainDir() + "/key.pem", (*oldCert)->KeyPEM());
         writeFile(s.domainDir() + "/cert.pem", (*oldCert)->ChainPEM());
       },
       *newCert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("tw-pair");
    Storage store(dir.Join("data"), "https://acme.test/dir", "print.test");
    c.leave(store);
    auto got = store.LoadCert();
    ASSERT_TRUE(got) << got.error().Text();
    // Certificate and key are both compared, because a new certificate beside an old key would
    // pass either check alone for one of the pairs.
    EXPECT_EQ((*got)->LeafDER(), c.want->LeafDER());
    EXPECT_EQ((*got)->KeyPEM(), c.want->KeyPEM());
  }
}

TEST(JWSTest, SignatureVerifiesAndJWKIsCanonical) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key);
  // The thumbprint is a hash over this very text (RFC 7638), so the members must stand in
  // alphabetical order without spaces. Another order would give a different thumbprint and key
  // authorizations that the authority rejects.
  EXPECT_TRUE(key->JWK().starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << key->JWK();
  EXPECT_EQ(key->JWK().find(' '), std::string::npos);
  auto jws = SignJWS(*key, R"({"alg":"ES256"})", "");
  ASSERT_TRUE(jws);
  // {"protected":"P","payload":"","signature":"S"}
  auto field = [&](std::string name) {
    std::string k = "\"" + name + "\":\"";
    // Returns the text between the opening quote and the next one. Base64url contains no quotes,
    // so no escapes need handling. For payload the next character is already the closing quote,
    // which gives "".
    size_t a = jws->find(k) + k.size();
    return jws->substr(a, jws->find('"', a) - a);
  };
  EXPECT_EQ(field("payload"), "");
  auto sig = base::DecodeBase64URL(field("signature"));
  ASSERT_TRUE(sig);
  // A JWS carries an ES256 signature as r and s of 32 bytes each, zero-padded to full width.
  // OpenSSL verifies the DER form, so the halves are rebuilt into an ECDSA_SIG and encoded again.
  ASSERT_EQ(sig->size(), 64u);
  ECDSA_SIG* s = ECDSA_SIG_new();
  auto u = reinterpret_cast<const unsigned char*>(sig->data());
  // set0 hands both numbers over to s, so ECDSA_SIG_free releases them and they must not be freed
  // separately.
  ECDSA_SIG_set0(s, BN_bin2bn(u, 32, nullptr), BN_bin2bn(u + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself; that is why it is released with
  // OPENSSL_free at the end.
  int derLen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  // The signature covers the encoded header, a dot and the encoded payload. The payload is empty
  // here, so the input ends with the dot.
  std::string input = field("protected") + ".";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->native()), 1);
  EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  // A key read back from its PEM is the same key.
  auto back = ECKey::FromPEM(key->PEM());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Thumbprint(), key->Thumbprint());
  // A SHA-256 hash has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs 43
  // characters.
  EXPECT_EQ(key->Thumbprint().size(), 43u);
}

TEST(JWSTest, ALPNCertificateCarriesTheKeyAuthorizationHash) {
  auto c = MakeALPNCert("relay.test", "tok.thumb", base::Now());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->DNSNames(), std::vector<std::string>{"relay.test"});
  auto* x = static_cast<X509*>((*c)->NativeLeaf());
  // The final 1 accepts the dotted number alone, so the lookup does not depend on OpenSSL knowing
  // a name for this extension (RFC 8737).
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The search starts at the beginning with -1, and -1 is also the result when nothing is found;
  // hence the check before the index is used.
  int i = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(i, 0);
  X509_EXTENSION* ext = X509_get_ext(x, i);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                  static_cast<size_t>(ASN1_STRING_length(v)));
  // The extension's value is itself DER: 0x04 marks an octet string, 0x20 its length of 32, and
  // the raw hash of the key authorization follows, 34 bytes in all.
  EXPECT_EQ(got, std::string("\x04\x20", 2) + base::SHA256("tok.thumb"));
}

TEST(ACMETest, RetryAfter) {
  // A fixed now makes the date cases exact: 00:01:30 on the same day is 90 s away, and 23:00 on
  // the day before has passed and gives 0.
  base::Time now = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  // nullopt and zero are different results: nullopt means that no usable value was given, zero
  // that the value asks for no wait. 604800 s is exactly 7 days, so 604801 is the first number to
  // be cut, and a number too large for 64 bits is cut as well, not refused.
  struct Case {
    std::string in;
    std::optional<base::Duration> want;
  } cases[] = {
      {"120", std::chrono::seconds(120)},
      {" 0 ", std::chrono::seconds(0)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"Thu, 01 Jan 2026 00:01:30 GMT", std::chrono::seconds(90)},
      {"Wed, 31 Dec 2025 23:00:00 GMT", std::chrono::seconds(0)},
      {"Thu, 01 Jan 2026 00:01:30 GMT trailing", std::nullopt},
      // The two obsolete forms of the date.
      {"Thursday, 01-Jan-26 00:01:30 GMT", std::chrono::seconds(90)},
      {"Thu Jan  1 00:01:30 2026", std::chrono::seconds(90)},
      // No wait beyond a week, however it is said.
      {"604800", std::chrono::hours(24 * 7)},
      {"604801", std::chrono::hours(24 * 7)},
      {"999999999", std::chrono::hours(24 * 7)},
      {"99999999999999999999", std::chrono::hours(24 * 7)},
      {"Fri, 01 Jan 2058 00:00:00 GMT", std::chrono::hours(24 * 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(acme::ParseRetryAfter(c.in, now), c.want);
  }
}

TEST(ManagerEventTest, FailedAndObtained) {
  // Start is not called, so no order runs and the state changes through the events handed in
  // below.
  auto m = Manager::New("print.test", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m);
  (*m)->onEvent("cert_failed", Event{"print.test", {}});
  // A failure without a cause still needs an error to show, so a text is built from the event's
  // name.
  EXPECT_EQ((*m)->Status().err.Text(), "certificate issuance failed for print.test");
  base::Error cause = base::NewError("boom");
  (*m)->onEvent("cert_failed", Event{"print.test", cause});
  EXPECT_EQ((*m)->Status().err, cause);
  (*m)->onEvent("something_else", Event{"print.test", {}});
  // An event name the manager does not know leaves the earlier error in place.
  EXPECT_EQ((*m)->Status().err, cause);
  (*m)->onEvent("cert_obtained", Event{"print.test", {}});
  // A certificate obtained clears the error of the failures before it.
  EXPECT_FALSE((*m)->Status().err);
}

TEST(ManagerEventTest, ChallengeHandlerAnswers404WhenNothingIsPending) {
  auto m = Manager::New("print.test", "", "/tmp/x", false, "", false);
  ASSERT_TRUE(m);
  http::Handler h = (*m)->HTTPChallengeHandler();
  // The targets include the challenge path with an empty token and with an unknown one. With
  // nothing pending both must get the same empty 404 as any other path.
  for (std::string target : {"/", "/index.html", "/.well-known/acme-challenge/",
                             "/.well-known/acme-challenge/abc", "/.well-known/other"}) {
    SCOPED_TRACE(target);
    http::ResponseRecorder w;
    auto r = http::NewTestRequest("GET", target);
    h(w, r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Result().Get("Content-Length"), "0");
    EXPECT_EQ(w.Body(), "");
  }
}

TEST(ManagerEventTest, RenewalAtTwoThirds) {
  // The certificate starts an hour before the time given, at 2026-01-01T00:00, and ends at
  // 2026-04-01T01:00. A third of that life is 30 days and 20 minutes, and counting it back from
  // the end gives 2026-03-02T00:40.
  auto c = genSelfSigned("x.test", *base::ParseRFC3339("2026-01-01T01:00:00Z"));
  ASSERT_TRUE(c);
  // 90 days + 1 hour of life; renewal when 30 days + 20 minutes remain.
  EXPECT_EQ(base::FormatRFC3339(renewalTime(**c)), "2026-03-02T00:40:00Z");
}

}  // namespace
}  // namespace tarnwick::tlsmgr
