// Decoding and encoding a Get-Printer-Attributes reply of the size that the
// print service sends and printers answer with.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/io.h"
#include "internal/ippwire/ippwire.h"

namespace tarnwick::ippwire {
namespace {

// The operation group has 2 attributes and the printer group 123: 60 pairs of keyword and integer,
// a resolution, a time and the media database. All values are fixed, so each run works on the same
// bytes.
Message Reply() {
  Message m{{2, 0}, kSuccessfulOk, 42, {}};
  m.Groups.push_back({kOperationAttributes,
                      {{"attributes-charset", {{kCharset, std::string("utf-8")}}},
                       {"attributes-natural-language", {{kNaturalLanguage, std::string("en")}}}}});
  Group p{kPrinterAttributes, {}};
  for (int i = 0; i < 60; ++i) {
    p.Attrs.push_back({"printer-keyword-" + std::to_string(i),
                       {{kKeyword, std::string("one-sided")}, {kKeyword, std::string("two")}}});
    p.Attrs.push_back({"printer-int-" + std::to_string(i), {{kInteger, int32_t{i}}}});
  }
  p.Attrs.push_back({"printer-resolution-supported", {{kResolution, Resolution{300, 300, 3}}}});
  p.Attrs.push_back(
      {"printer-current-time", {{kDateTime, DateTime{base::FromUnix(1700000000), 0}}}});
  Attribute db{"media-col-database", {}};
  for (int i = 0; i < 30; ++i) {
    // The width changes with i, so the 30 collections differ. Each nests media-size one level
    // down, which makes the decoder recurse into a second level.
    Collection size{{"x-dimension", {{kInteger, int32_t{21000 + i}}}},
                    {"y-dimension", {{kInteger, int32_t{29700}}}}};
    db.Values.push_back(
        {kBegCollection, Collection{{"media-size", {{kBegCollection, size}}},
                                    {"media-bottom-margin", {{kInteger, int32_t{300}}}},
                                    {"media-source", {{kKeyword, std::string("auto")}}},
                                    {"media-type", {{kKeyword, std::string("stationery")}}}}});
  }
  p.Attrs.push_back(db);
  m.Groups.push_back(p);
  return m;
}

void BM_DecodeBuffered(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed. The result is dereferenced
  // unchecked, so Reply must stay encodable.
  const std::string bytes = *Reply().EncodeToString();
  for (auto _ : state) {
    // Decoding uses up the reader, so each round needs a new one. The allocation of the
    // BufReader's block is therefore part of the measured time.
    base::io::StringReader sr(bytes);
    BufReader br(sr);
    auto m = Decode(br);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBuffered);

void BM_DecodeUnbuffered(benchmark::State& state) {
  const std::string bytes = *Reply().EncodeToString();
  for (auto _ : state) {
    // The same bytes as above without a BufReader, so the gap between the two results is the
    // effect of buffering.
    base::io::StringReader sr(bytes);
    auto m = Decode(sr);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeUnbuffered);

void BM_Encode(benchmark::State& state) {
  const Message m = Reply();
  // Kept outside the loop because bytes ends with each round. The size is the same every time, so
  // the last one serves for the total.
  size_t n = 0;
  for (auto _ : state) {
    auto bytes = m.EncodeToString();
    n = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Encode);

}  // namespace
}  // namespace tarnwick::ippwire
