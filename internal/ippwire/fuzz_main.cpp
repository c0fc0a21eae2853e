// Runs the fuzz target over the files named on the command line, for
// compilers without libFuzzer (regression runs over a stored corpus).
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/base/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto data = tarnwick::base::io::ReadFile(argv[i]);
    if (!data) {
      std::fprintf(stderr, "%s: %s\n", argv[i], data.error().Text().c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  }
  std::fprintf(stderr, "ran %d inputs\n", argc - 1);
  return 0;
}
