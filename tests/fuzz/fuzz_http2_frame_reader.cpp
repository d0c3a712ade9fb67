// The HTTP/2 frame reader with its HPACK decoder, in both roles: the input's first byte picks
// the role, the announced settings and how the rest is cut into reads; the rest is frames.
// Stream errors are answered as the session does (the stream is forgotten and reading goes on);
// a connection error ends the run. Completed requests are answered through a writer, so the
// encoder and the send-side windows run too; with a stream cap, a server reader also holds its
// requests back while the writer holds much and keeps its header lists within a small budget.
#include <cstddef>
#include <cstdint>

#include "engine/http2/hpack.h"
#include "engine/http2/http2_frame.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  ++aData;
  --aSize;
  TvrnHTTP2_Frame reader((mode & 1) ? h2frClientRead : h2frServerRead);
  TvrnHTTP2_Frame writer((mode & 1) ? h2frClientWrite : h2frServerWrite);
  writer.WriteDataFrames()->SetStreams(reader.Streams());
  size_t written = 0;
  auto sink = [&written](TObject*, const TIdBytes& aBytes) { written += aBytes.size(); };
  reader.OnWriteBytes = sink;
  writer.OnWriteBytes = sink;
  reader.MaxConcurrentStreams = (mode & 2) ? 3 : 2147483647;
  constexpr Int64 cBudget = 8192;
  if (mode & 2) {
    reader.HeaderListBudget = cBudget;
    reader.SendQueue = writer.WriteDataFrames();
    writer.WriteDataFrames()->HoldRequestsAt = 5000;
  }
  reader.FragmentedData = static_cast<Th2FragmentedData>((mode >> 2) % 3);
  reader.EnableConnectProtocol = (mode & 16) != 0;
  reader.InitialWindowSize = (mode & 32) ? 100 : 65535;
  if (mode & 1) reader.OpenLocalStream(1);
  reader.OnReadFrameSettings = [&](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
    auto* s = static_cast<TvrnHTTP2_Frame_Settings*>(f);
    if (!s->ACK && s->Listed(cvrnH2SettingsInitialWindowSize))
      writer.SetWriteDataFramesInitialWindowSize(s->InitialWindowSize);
    if (!s->ACK && s->Listed(cvrnH2SettingsHeaderTableSize)) writer.HPACK()->SetDynamicTableSize(std::min(4096, s->HeaderTableSize));
  };
  reader.OnReadFrameWindowUpdate = [&](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
    writer.SetWriteDataFramesWindowSize(f->StreamIdentifier, static_cast<TvrnHTTP2_Frame_WindowUpdate*>(f)->WindowSizeIncrement);
  };
  reader.OnReadStreamResponse = [&](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
    if ((mode & 1) || !s->Frame_Headers) return;
    TvrnHTTP2_Frame_Headers* h = writer.Frame_Headers();
    h->Clear();
    h->EndHeaders = true;
    h->EndStream = false;
    h->Headers()->Add(":status: 200");
    h->Headers()->Add("x-path: " + s->Frame_Headers->HeaderValue(":path"));
    h->StreamIdentifier = s->StreamIdentifier;
    h->WriteBytes();
    TvrnHTTP2_Frame_Data* d = writer.Frame_Data();
    d->Clear();
    d->StreamIdentifier = s->StreamIdentifier;
    d->EndStream = true;
    d->Data().assign(s->Body.size() % 70000 + 1, 'x');
    d->WriteBytes();
  };
  const size_t step = (mode >> 6) == 0 ? aSize : size_t(1) << ((mode >> 6) * 3);
  for (size_t at = 0; at < aSize;) {
    const size_t n = std::min(step, aSize - at);
    try {
      reader.ReadBytes(aData + at, n);
      at += n;
      if (reader.SendQueue) reader.RaiseHeldRequests();
      if (reader.HeaderListBudget > 0 && reader.Streams()->HeaderBytes() > cBudget) __builtin_trap();
    } catch (const TvrnHTTP2Exception& e) {
      if (e.ErrorResponse == h2errGO_AWAY) return 0;
      reader.StreamResetByUs(e.StreamIdentifier);
      // The failed frame is consumed; what this read held beyond it is read again.
      try {
        reader.ReadBytes(nullptr, 0);
      } catch (const TvrnHTTP2Exception&) {
        return 0;
      }
      at += n;
    }
  }
  return 0;
}
