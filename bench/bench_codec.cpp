// Throughput of the coders and digests the handshakes and helpers lean on: base64 encode and
// decode and SHA-1, from 16 bytes to 1 MiB, as bytes per second of input.
#include <benchmark/benchmark.h>

#include "transport/crypto/hash.h"
#include "transport/text/coder_mime.h"

using namespace vrn;

namespace {

TIdBytes Input(int64_t n) {
  TIdBytes b(static_cast<size_t>(n));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

void BM_Base64Encode(benchmark::State& state) {
  const TIdBytes in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TIdEncoderMIME::EncodeBytes(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string in = TIdEncoderMIME::EncodeBytes(Input(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(TIdDecoderMIME::DecodeBytes(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SHA1(benchmark::State& state) {
  const TIdBytes in = Input(state.range(0));
  TIdHashSHA1 sha;
  for (auto _ : state) benchmark::DoNotOptimize(sha.HashBytes(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Base64Encode)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_Base64Decode)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_SHA1)->RangeMultiplier(16)->Range(16, 1 << 20);

BENCHMARK_MAIN();
