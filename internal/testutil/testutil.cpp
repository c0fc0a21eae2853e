/*
 * Runs the programs and daemons that tests talk to. A child is started in one of two ways:
 * runProcess feeds and drains a single command until it ends, while Process holds a long-running
 * one by its pid until it is stopped. DNSSD and EvePrinter are built on Process and wait for a
 * socket or port before they report success. EnterPrivateNetwork has to succeed before a DNSSD is
 * made: it sets the process-wide flag that DNSSD checks, and points the D-Bus variable at a path
 * that does not exist until DNSSD sets it to its own bus.
 */
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnwick::testutil {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches may overlap, since the search goes on one character after each hit: "aa" stands twice in
// "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

using namespace std::chrono_literals;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have left its folder read-only; it still goes.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

bool HaveProgram(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // Walks PATH from colon to colon: in "/usr/bin:/bin" the first colon is at 8, so the next folder
  // starts at 9. Empty entries are passed over.
  while (pos <= p.size()) {
    size_t colon = p.find(':', pos);
    std::string dir = p.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return false;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

namespace {

// The pointers lead into the strings of argv, so the result is good only while argv lives
// unchanged. The closing null marks the end for posix_spawnp, for arguments and environment alike.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

namespace {

// Input and output share one poll loop: were the input written first, a child blocked on a full
// output pipe would stop reading, and both sides would wait for ever. limit covers the whole run.
// exitCode becomes -1 when a signal ended the child or the time ran out; the output read until
// then is kept.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, bool withStderr) {
  ProcessResult res;
  int in[2], out[2];
  // O_CLOEXEC keeps these descriptors out of children. The copies made by dup2 below do not carry
  // the flag, so the child still gets its 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0) return res;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  auto args = Argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here: with out[1] still open in this process, the read below
  // would never see the end of the output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    res.out = std::string("spawn ") + argv[0] + ": " + std::strerror(rc);
    return res;
  }
  // A child that ends without reading its input then makes write fail, where the signal would kill
  // the test. This holds for the whole process and is not undone.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int w_fd = in[1];
  // With nothing to send, the child sees the end of its input at once.
  if (input.empty()) {
    close(w_fd);
    w_fd = -1;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  if (w_fd >= 0) fcntl(w_fd, F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open && std::chrono::steady_clock::now() < end) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {w_fd, POLLOUT, 0}};
    // The wait is cut into 50 ms pieces so that the loop notices the deadline even when the child
    // is silent.
    int n = poll(p, w_fd >= 0 ? 2 : 1, 50);
    if (n <= 0) continue;
    // Once the child is gone and the pipe is empty, POLLHUP may come without POLLIN; the read then
    // returns 0 and ends the loop.
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char buf[8192];
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got > 0)
        res.out.append(buf, static_cast<size_t>(got));
      else if (got == 0)
        open = false;
    }
    // A write may take only a part: if 65536 of 100000 bytes go in, the next round goes on from
    // there. Closing the pipe after the last byte tells the child that its input is complete.
    if (w_fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(w_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(w_fd);
        w_fd = -1;
      }
    }
  }
  if (w_fd >= 0) close(w_fd);
  close(out[0]);
  int status = 0;
  // A child can close its output and run on, so its end is awaited separately, up to the same
  // deadline. After SIGKILL the blocking waitpid collects it, so no zombie stays behind.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      res.exitCode = -1;
      break;
    }
    usleep(10000);
  }
  return res;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
  return runProcess(argv, input, limit, true);
}

ProcessResult RunProcessStdout(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit) {
  return runProcess(argv, "", limit, false);
}

Process::Process(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = logPath.empty() ? "/dev/null" : logPath;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps what an earlier process wrote to the same log, so a count over the file
  // includes those lines.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the open of 1, which it copies, so that both streams end up in the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  auto args = Argv(argv);
  auto envp = Argv(env);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), std::strerror(rc));
    // -1 stands for "no process": Running, Signal and Stop check for it before they touch the pid.
    pid_ = -1;
  }
}

// The source gives up the pid; otherwise both destructors would try to stop the same child.
Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first, or nothing would be left to stop or reap it.
    Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

// Also reaps the child: the call that finds it ended keeps its status and clears pid_, because the
// system may reuse the number from then on. Later calls return false at once.
bool Process::Running() {
  if (pid_ < 0) return false;
  int st;
  pid_t w = waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns the raw waitpid status, not an exit code: exit code 1 reads as 256, and death by SIGTERM
// as 15. After -1 the child is still held and can be signalled again, which Stop relies on.
int Process::Signal(int sig, std::chrono::milliseconds limit) {
  if (pid_ < 0) return status_;
  kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Allows 3 s for a clean end, then kills. The last waitpid may block, since SIGKILL cannot be
// caught or ignored. Once the child is gone, a further call just returns the stored status.
int Process::Stop() {
  if (pid_ < 0) return status_;
  if (Signal(SIGTERM, 3s) != -1) return status_;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  status_ = st;
  pid_ = -1;
  return status_;
}

namespace {
std::atomic<bool> g_private{false};
}

// Call it early, before other threads start: unshare moves only the calling thread, and threads or
// children started later inherit the new namespaces. It needs the privilege to make them. Once it
// has succeeded, further calls return true without doing anything.
bool EnterPrivateNetwork() {
  if (g_private.load()) return true;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare");
    return false;
  }
  // Mounts made for the test's daemons stay inside this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount private");
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that the others survive when the two bits are added. Multicast is
  // needed for mDNS over lo.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  if (!ok) {
    std::perror("bring lo up");
    return false;
  }
  // A mount namespace does not hide the machine's own D-Bus socket: an Avahi
  // daemon behind it would browse the real network for us. Tests that want
  // DNS-SD start their own bus and point this variable at it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  g_private.store(true);
  return true;
}

bool InPrivateNetwork() { return g_private.load(); }

// Each try is a real connection that is closed at once, so the server sees a client that sends
// nothing.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed again before the return, so the number is not held for the caller.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int ConnectFrom(const std::string& src, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteBusConfig(const std::string& confPath, const std::string& socketPath) {
  std::ofstream c(confPath);
  c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig><type>system</type><listen>unix:path="
    << socketPath
    << "</listen><auth>EXTERNAL</auth>\n"
       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
       "<allow send_type=\"method_call\"/>\n"
       "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>\n"
       "<includedir>/usr/share/dbus-1/system.d</includedir></busconfig>\n";
}

DNSSD::DNSSD(const std::string& dir) {
  if (!InPrivateNetwork()) {
    error_ = "DNSSD: only inside a private network namespace";
    return;
  }
  fs::create_directories(dir + "/run");
  fs::create_directories("/run/avahi-daemon");
  // Covers the machine's own socket folder, for this mount namespace only. Otherwise the wait for
  // the socket below could find that of another daemon.
  if (mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr) != 0) {
    error_ = std::string("mount /run/avahi-daemon: ") + std::strerror(errno);
    return;
  }
  std::string bus = dir + "/run/bus";
  {
    WriteBusConfig(dir + "/bus.conf", bus);
    std::ofstream a(dir + "/avahi.conf");
    a << "[server]\nallow-interfaces=lo\nuse-ipv6=no\n[publish]\npublish-workstation=no\n"
         "publish-hinfo=no\n";
  }
  std::string addr = "unix:path=" + bus;
  // Set before avahi-daemon starts, because Process copies the environment when it spawns. It also
  // directs the test's own D-Bus clients to this bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);
  bus_ = Process({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
                 dir + "/dbus.log");
  // Waits 200 times 20 ms, about 4 s, for the socket. avahi-daemon needs the bus, so it is started
  // only after that.
  for (int i = 0; i < 200 && !fs::exists(bus); i++) std::this_thread::sleep_for(20ms);
  if (!fs::exists(bus)) {
    error_ = "dbus-daemon did not start (see " + dir + "/dbus.log)";
    return;
  }
  avahi_ = Process({"avahi-daemon", "--no-drop-root", "--no-chroot", "-f", dir + "/avahi.conf"},
                   dir + "/avahi.log");
  for (int i = 0; i < 250 && !fs::exists("/run/avahi-daemon/socket"); i++)
    std::this_thread::sleep_for(20ms);
  if (!fs::exists("/run/avahi-daemon/socket")) {
    error_ = "avahi-daemon did not start (see " + dir + "/avahi.log)";
    return;
  }
  ok_ = true;
}

DNSSD::~DNSSD() {
  // The reverse of the start: avahi-daemon goes before the bus it uses, and the mount that holds
  // its socket goes last.
  avahi_.Stop();
  bus_.Stop();
  umount2("/run/avahi-daemon", MNT_DETACH);
}

EvePrinter::EvePrinter(const std::string& spoolDir, int port, const std::string& formats,
                       const std::string& name, const std::vector<std::string>& extraArgs)
    : spool_(spoolDir), port_(port) {
  fs::create_directories(spool_);
  std::vector<std::string> argv = {"ippeveprinter",      "-r", "off", "-n",   "localhost", "-p",
                                   std::to_string(port), "-k", "-d",  spool_, "-f",        formats};
  for (const auto& a : extraArgs) argv.push_back(a);
  // The name is the one argument without a flag, so it comes after extraArgs.
  argv.push_back(name);
  proc_ = Process(argv, spool_ + "/../ippeveprinter-" + std::to_string(port) + ".log");
  // The pid is checked first, so that a failed spawn does not wait out the port's time limit.
  ok_ = proc_.pid() > 0 && WaitForPort(port);
}

std::string EvePrinter::uri() const {
  return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print";
}

std::vector<std::string> EvePrinter::Documents() const {
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(spool_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A print command (-c) leaves its output beside the document as .prn:
    // that is the printer's own file, not one more document received.
    if (it->is_regular_file() && it->path().extension() != ".prn")
      files.emplace_back(it->last_write_time(), it->path().string());
  }
  // Oldest first by the time of the last write; files with equal times are ordered by path.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.second);
  return out;
}

// A document counts as soon as its file exists, even if the printer is still writing to it.
bool EvePrinter::WaitForDocuments(size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Documents().size() >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string WritePrintCommand(const std::string& dir, const std::string& lines) {
  const std::string path = dir + "/slow.sh";
  {
    // The inner block closes the file before the path is handed out, as Linux refuses to execute a
    // file that is open for writing.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << lines << "\n";
    if (!out) return "";
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, ec);
  return ec ? "" : path;
}

std::string WriteSlowPrintCommand(const std::string& dir, int seconds) {
  return WritePrintCommand(dir, "sleep " + std::to_string(seconds));
}

int ThreadsOf(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  // Stays -1 unless a "Threads:" line is found: sscanf changes it only on a match.
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

}  // namespace tarnwick::testutil
