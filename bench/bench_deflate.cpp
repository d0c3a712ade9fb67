// permessage-deflate round trips: a client compresses a message and the server decompresses it,
// as a connection's writer and reader do. Text and random binary payloads, 16 B to 1 MiB, with
// and without context takeover; the rate is of plaintext bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/engine/compression_fixtures.h"
#include "engine/extensions.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string Offer(TvrnWSExtensions& e) {
  TStringList lines;
  e.WriteHeader(&lines);
  return lines.Count() ? Copy(lines[0], Pos(":", lines[0]) + 2) : std::string();
}

void RoundTrip(benchmark::State& state, bool aText, bool aTakeover) {
  TvrnWSExtensions client, server;
  client.SetMode(appClient);
  server.SetMode(appServer);
  client.PerMessage_Deflate()->SetEnabled(true);
  server.PerMessage_Deflate()->SetEnabled(true);
  client.PerMessage_Deflate()->SetClientNoContextTakeOver(!aTakeover);
  server.DecodeExtensions(Offer(client));
  client.DecodeExtensions(Offer(server));

  // Distinct messages, so that context takeover does not turn repeats into back-references.
  std::vector<TBytes> messages;
  for (uint32_t seed = 1; seed <= 8; ++seed)
    messages.push_back(aText ? CompressibleBytes(static_cast<size_t>(state.range(0)), seed)
                             : RandomBytes(static_cast<size_t>(state.range(0)), seed));
  size_t next = 0, plain = 0, compressed = 0;
  for (auto _ : state) {
    const TBytes& message = messages[next++ % messages.size()];
    TBytesStream stream(message);
    client.WriteStream(stream);
    plain += message.size();
    compressed += stream.Bytes().size();
    server.DecodeHeader(0xC2);
    server.ReadStream(stream);
    benchmark::DoNotOptimize(stream.Bytes().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["ratio"] = double(compressed) / double(std::max<size_t>(1, plain));
}

void BM_TextTakeover(benchmark::State& s) { RoundTrip(s, true, true); }
void BM_TextNoTakeover(benchmark::State& s) { RoundTrip(s, true, false); }
void BM_BinaryTakeover(benchmark::State& s) { RoundTrip(s, false, true); }
void BM_BinaryNoTakeover(benchmark::State& s) { RoundTrip(s, false, false); }

}  // namespace

BENCHMARK(BM_TextTakeover)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_TextNoTakeover)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_BinaryTakeover)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_BinaryNoTakeover)->RangeMultiplier(16)->Range(16, 1 << 20);

BENCHMARK_MAIN();
