// Frame encode and decode throughput through the in-memory transport: server frames (plain) and
// client frames (masked), 16 B to 1 MiB payloads, and 64 and 125 B for decoding, one frame per
// transport write or 64 small ones at once; the rate is of payload bytes.
#include <benchmark/benchmark.h>

#include "../tests/engine/memory_connection.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::shared_ptr<TMemoryConnection> Open(bool aServer) {
  auto c = MakeShared<TMemoryConnection>();
  c->Open(aServer);
  return c;
}

void Encode(benchmark::State& state, bool aServer) {
  auto c = Open(aServer);
  TBytesStream payload(TIdBytes(static_cast<size_t>(state.range(0)), 0x5A));
  for (auto _ : state) {
    c->WriteData(&payload);
    c->Out().Clear();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The frames a peer of the given side writes: masked when the reader is a server.
TIdBytes PeerFrame(bool aReaderIsServer, size_t aSize, bool aText) {
  auto peer = Open(!aReaderIsServer);
  if (aText) peer->WriteData(std::string(aSize, 'a'));
  else {
    TBytesStream payload(TIdBytes(aSize, 0x5A));
    peer->WriteData(&payload);
  }
  return peer->Out().TakeAll();
}

void Decode(benchmark::State& state, bool aServer, bool aText) {
  auto c = Open(aServer);
  c->ValidateUTF8 = aText;
  size_t received = 0;
  c->OnBinary = [&](TvrnWSConnection*, TMemoryStream& d) { received += static_cast<size_t>(d.Size()); };
  c->OnMessage = [&](TvrnWSConnection*, const std::string& t) { received += t.size(); };
  TIdBytes frame = PeerFrame(aServer, static_cast<size_t>(state.range(0)), aText);
  for (auto _ : state) {
    c->In().Write(frame);
    c->Pump();
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// A busy peer's small frames arrive many at a time: the reader takes each from the same buffer,
// so what a frame costs here is the header read and the delivery, not the transport's write.
void DecodeBatch(benchmark::State& state, bool aServer) {
  constexpr int cFrames = 64;
  auto c = Open(aServer);
  size_t received = 0;
  c->OnBinary = [&](TvrnWSConnection*, TMemoryStream& d) { received += static_cast<size_t>(d.Size()); };
  const TIdBytes frame = PeerFrame(aServer, static_cast<size_t>(state.range(0)), false);
  TIdBytes batch;
  for (int i = 0; i < cFrames; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  for (auto _ : state) {
    c->In().Write(batch);
    c->Pump();
  }
  benchmark::DoNotOptimize(received);
  state.SetItemsProcessed(int64_t(state.iterations()) * cFrames);
  state.SetBytesProcessed(int64_t(state.iterations()) * cFrames * state.range(0));
}

void BM_EncodeServer(benchmark::State& state) { Encode(state, true); }
void BM_EncodeClientMasked(benchmark::State& state) { Encode(state, false); }
void BM_DecodeServerUnmask(benchmark::State& state) { Decode(state, true, false); }
void BM_DecodeClient(benchmark::State& state) { Decode(state, false, false); }
void BM_DecodeServerTextUTF8(benchmark::State& state) { Decode(state, true, true); }
void BM_DecodeBatchServerUnmask(benchmark::State& state) { DecodeBatch(state, true); }
void BM_DecodeBatchClient(benchmark::State& state) { DecodeBatch(state, false); }

}  // namespace

BENCHMARK(BM_EncodeServer)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_EncodeClientMasked)->RangeMultiplier(16)->Range(16, 1 << 20);
// Small frames (up to 125 bytes: a one-byte length) are where the header read counts most.
BENCHMARK(BM_DecodeServerUnmask)->Arg(64)->Arg(125)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_DecodeClient)->Arg(64)->Arg(125)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_DecodeServerTextUTF8)->Arg(64)->Arg(125)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_DecodeBatchServerUnmask)->Arg(16)->Arg(64)->Arg(125);
BENCHMARK(BM_DecodeBatchClient)->Arg(16)->Arg(64)->Arg(125);

BENCHMARK_MAIN();
