// The DATA send path of an HTTP/2 connection as an RFC 8441 tunnel uses it for every WebSocket
// message: one small DATA frame at a time through the flow-control queue, the peer's windows
// open, the bytes handed to a sink that drops them.
#include <benchmark/benchmark.h>

#include "engine/http2/http2_frame.h"

using namespace vrn;

namespace {

void BM_HTTP2TunnelMessage(benchmark::State& state) {
  TvrnHTTP2_StreamResponses streams;
  TvrnHTTP2_Frame writer(h2frServerWrite);
  size_t written = 0;
  writer.OnWriteBytes = [&written](TObject*, const TIdBytes& aBytes) { written += aBytes.size(); };
  TvrnHTTP2_Write_Data_Frames* queue = writer.WriteDataFrames();
  queue->SetStreams(&streams);
  streams.Add(1)->StreamState = h2ssOpen;
  constexpr Int64 cTopUp = 1 << 30;
  queue->AddWindowSize(0, cTopUp);
  queue->AddWindowSize(1, cTopUp);
  const TIdBytes message(static_cast<size_t>(state.range(0)), 0x5A);
  Int64 granted = cTopUp;
  for (auto _ : state) {
    TvrnHTTP2_Frame_Data* data = writer.Frame_Data();
    data->Clear();
    data->StreamIdentifier = 1;
    data->EndStream = false;
    data->Data() = message;
    data->WriteBytes();
    granted -= state.range(0);
    if (granted < cTopUp / 2) {
      // The peer's grants, as a reading peer sends them.
      queue->AddWindowSize(0, cTopUp / 2);
      queue->AddWindowSize(1, cTopUp / 2);
      granted += cTopUp / 2;
    }
  }
  if (queue->Count() != 0) state.SkipWithError("a message stayed queued");
  benchmark::DoNotOptimize(written);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_HTTP2TunnelMessage)->Arg(16)->Arg(125)->Arg(4096);

BENCHMARK_MAIN();
