// A driver for fuzz targets on compilers without libFuzzer:
//
//   TARGET [-runs=N] [-seed=S] [-max_len=L] FILE_OR_FOLDER...
//
// replays every input named (every file of a folder, in name order), then
// runs N mutations of those inputs (flipped, inserted, dropped and repeated
// bytes, cuts and splices), each at most L bytes (4096 unless told). A run
// is the same for the same seed, so a failure found here can be replayed;
// when the target aborts or crashes, its input is written to ./crash-input.
// Linked into fuzz targets only; not part of tw_testutil.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReadFile(const std::filesystem::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The input being run, for the crash handler.
const std::string* current = nullptr;

extern "C" void OnCrash(int sig) {
  if (current != nullptr) {
    int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, current->data(), current->size());
      ::close(fd);
    }
    const char msg[] = "fuzz: the failing input is in ./crash-input\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void Run(const std::string& in) {
  current = &in;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

// Bytes that framing and codecs care about.
constexpr char kInteresting[] = {'\r', '\n', ' ', '\t', ':', ';',  '=',    '"',    '0',    '1',
                                 'f',  'F',  '%', '/',  ',', '\0', '\x01', '\x7f', '\x80', '\xff'};

std::string Mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng, size_t maxLen) {
  std::string s = corpus[rng() % corpus.size()];
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set an interesting byte
        if (!s.empty()) s[pos % s.size()] = kInteresting[rng() % sizeof kInteresting];
        break;
      case 2:  // insert interesting bytes
        s.insert(pos, 1 + rng() % 3, kInteresting[rng() % sizeof kInteresting]);
        break;
      case 3:  // drop a few bytes
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 4: {  // repeat a range
        if (s.empty()) break;
        size_t from = rng() % s.size();
        size_t n = std::min<size_t>(1 + rng() % 64, s.size() - from);
        std::string part = s.substr(from, n);
        for (int k = static_cast<int>(rng() % 4); k >= 0; --k) s.insert(pos, part);
        break;
      }
      case 5:  // cut
        s.resize(pos);
        break;
      case 6: {  // splice in part of another input
        const std::string& o = corpus[rng() % corpus.size()];
        if (o.empty()) break;
        size_t from = rng() % o.size();
        s.insert(pos, o.substr(from, 1 + rng() % (o.size() - from)));
        break;
      }
      case 7:  // a random byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
    }
  }
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  uint64_t seed = 1;
  size_t maxLen = 4096;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("-runs=")) {
      runs = std::stol(std::string(a.substr(6)));
    } else if (a.starts_with("-seed=")) {
      seed = std::stoull(std::string(a.substr(6)));
    } else if (a.starts_with("-max_len=")) {
      maxLen = std::stoul(std::string(a.substr(9)));
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    } else if (std::filesystem::is_directory(a)) {
      std::vector<std::filesystem::path> in;
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) in.push_back(e.path());
      std::sort(in.begin(), in.end());
      files.insert(files.end(), in.begin(), in.end());
    } else {
      files.emplace_back(a);
    }
  }
  // Only abort: the sanitizers report a bad access themselves and then abort.
  std::signal(SIGABRT, OnCrash);
  std::vector<std::string> corpus;
  for (const auto& f : files) {
    std::string data;
    if (!ReadFile(f, data)) {
      std::fprintf(stderr, "%s: cannot be read\n", f.c_str());
      return 1;
    }
    Run(data);
    corpus.push_back(std::move(data));
  }
  std::fprintf(stderr, "%s: replayed %zu inputs\n", argv[0], corpus.size());
  if (runs <= 0) return 0;
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    std::string in = Mutate(corpus, rng, maxLen);
    Run(in);
    // Keep some mutants as parents, so that mutations build on each other.
    if (rng() % 8 == 0) {
      if (corpus.size() < 1024)
        corpus.push_back(std::move(in));
      else
        corpus[files.size() + rng() % (corpus.size() - files.size())] = std::move(in);
    }
  }
  std::fprintf(stderr, "%s: %ld mutations run (seed %llu)\n", argv[0], runs,
               static_cast<unsigned long long>(seed));
  return 0;
}
