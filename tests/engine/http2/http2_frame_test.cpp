// HTTP/2 frame layouts (RFC 7540 section 6) as the frame classes write and read them, and the
// send-side flow-control queue: budgets, head-of-line, resets, SETTINGS deltas, turns, the
// transport's low mark and the bound on what it holds; the server reader's requests waiting
// while much is held for the peer (and going with their streams), the resets and stream errors
// a peer may cost, and the budget of a connection's decoded header lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

#include "common/wait_until.h"
#include "engine/http2/hpack.h"
#include "engine/http2/http2_frame.h"
#include "engine/memory_connection.h"

namespace vrn::test {
namespace {

TIdBytes Hex(const std::string& aHex) {
  TIdBytes out;
  for (size_t i = 0; i + 1 < aHex.size();) {
    if (aHex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<Byte>(std::stoi(aHex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Collects what a frame object writes.
struct TSink {
  TIdBytes Bytes;
  int Calls = 0;
  TvrnHTTP2WriteBytesEvent Event() {
    return [this](TObject*, const TIdBytes& b) {
      Bytes.insert(Bytes.end(), b.begin(), b.end());
      ++Calls;
    };
  }
};

TEST(HTTP2Frames, EveryWrittenTypeHasTheRFCLayout) {
  TvrnHTTP2_Frame writer(h2frServerWrite);
  TSink sink;
  writer.OnWriteBytes = sink.Event();
  struct TRow {
    const char* Name;
    std::function<void()> Write;
    std::string Expected;
  };
  const std::vector<TRow> table = {
      {"SETTINGS defaults", [&] { writer.Frame_Settings()->WriteBytes(); }, "000000 04 00 00000000"},
      {"SETTINGS push off, connect on",
       [&] {
         TvrnHTTP2_Frame_Settings* s = writer.Frame_Settings();
         s->EnablePush = false;
         s->EnableConnectProtocol = true;
         s->WriteBytes();
         s->EnablePush = true;
         s->EnableConnectProtocol = false;
       },
       "00000C 04 00 00000000 0002 00000000 0008 00000001"},
      {"SETTINGS ACK",
       [&] {
         TvrnHTTP2_Frame_Settings* s = writer.Frame_Settings();
         s->ACK = true;
         s->WriteBytes();
         s->ACK = false;
       },
       "000000 04 01 00000000"},
      {"PING ACK",
       [&] {
         TvrnHTTP2_Frame_Ping* p = writer.Frame_Ping();
         p->ACK = true;
         p->SetPayLoad("abcdefgh");
         p->WriteBytes();
       },
       "000008 06 01 00000000 6162636465666768"},
      {"GOAWAY",
       [&] {
         TvrnHTTP2_Frame_GoAway* g = writer.Frame_GoAway();
         g->LastStreamid = 5;
         g->ErrorCode = h2erPROTOCOL_ERROR;
         g->AdditionalDebugData = "x";
         g->WriteBytes();
       },
       "000009 07 00 00000000 00000005 00000001 78"},
      {"RST_STREAM",
       [&] {
         TvrnHTTP2_Frame_RSTStream* r = writer.Frame_RSTStream();
         r->TargetStreamIdentifier = 3;
         r->ErrorCode = h2erCANCEL;
         r->WriteBytes();
       },
       "000004 03 00 00000003 00000008"},
      {"WINDOW_UPDATE",
       [&] {
         TvrnHTTP2_Frame_WindowUpdate* w = writer.Frame_WindowUpdate();
         w->StreamIdentifier = 7;
         w->WindowSizeIncrement = 0x8000;
         w->WriteBytes();
       },
       "000004 08 00 00000007 00008000"},
      {"HEADERS :status 200 with END_STREAM",
       [&] {
         TvrnHTTP2_Frame_Headers* h = writer.Frame_Headers();
         h->Clear();
         h->EndHeaders = true;
         h->EndStream = true;
         h->Headers()->Add(":status: 200");
         h->StreamIdentifier = 1;
         h->WriteBytes();
       },
       "000001 01 05 00000001 88"},
      {"HEADERS :status 404 takes a new odd stream",
       [&] {
         TvrnHTTP2_Frame_Headers* h = writer.Frame_Headers();
         h->Clear();
         h->EndHeaders = true;
         h->EndStream = false;
         h->Headers()->Add(":status: 404");
         h->StreamIdentifier = 0;
         h->WriteBytes();
       },
       "000001 01 04 00000001 8D"},
      {"PUSH_PROMISE",
       [&] {
         TvrnHTTP2_Frame_PushPromise* p = writer.Frame_PushPromise();
         p->OnRequestPromisedStreamId = [](TObject*, Integer& aId) { aId = 2; };
         p->Clear();
         p->Headers()->Add(":method: GET");
         p->StreamIdentifier = 1;
         p->WriteBytes();
       },
       "000005 05 04 00000001 00000002 82"},
  };
  for (const TRow& row : table) {
    SCOPED_TRACE(row.Name);
    sink.Bytes.clear();
    row.Write();
    EXPECT_EQ(sink.Bytes, Hex(row.Expected));
  }
}

TEST(HTTP2Frames, LargeHeaderBlocksContinueInContinuationFrames) {
  TvrnHTTP2_Frame writer(h2frServerWrite);
  TSink sink;
  writer.OnWriteBytes = sink.Event();
  writer.HPACK()->HuffmanStrategy = h2huNever;
  TvrnHTTP2_Frame_Headers* h = writer.Frame_Headers();
  h->EndHeaders = true;
  h->EndStream = true;
  h->Headers()->Add(":status: 200");
  h->Headers()->Add("x-big: " + std::string(40000, 'v'));
  h->StreamIdentifier = 1;
  h->WriteBytes();
  // One write: HEADERS without END_HEADERS (END_STREAM kept), CONTINUATIONs, the last with
  // END_HEADERS; the block decodes back whole.
  ASSERT_EQ(sink.Calls, 1);
  const TIdBytes& b = sink.Bytes;
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[4], 0x01);
  TvrnHTTP2_Frame reader(h2frClientRead);
  reader.OpenLocalStream(1);
  std::string value;
  reader.OnReadFrameHeaders = [&](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
    value = static_cast<TvrnHTTP2_Frame_Headers*>(f)->HeaderValue("x-big");
  };
  reader.ReadBytes(b);
  EXPECT_EQ(value.size(), 40000u);
}

TEST(HTTP2Frames, DataIsCutToTheBudgetAndToFrameSize) {
  TvrnHTTP2_Frame_Data data(h2frServerWrite);
  TSink sink;
  data.OnWriteBytes = sink.Event();
  data.StreamIdentifier = 1;
  data.EndStream = true;
  data.Data().assign(40000, 'd');
  Int64 written = 0;
  EXPECT_EQ(data.WriteDataChunks(20000, written), 20000);
  EXPECT_EQ(written, 20000);
  ASSERT_EQ(sink.Calls, 1);
  // 16384 and 3616 octets, neither with END_STREAM.
  ASSERT_EQ(sink.Bytes.size(), 20000u + 18u);
  EXPECT_EQ(TIdBytes(sink.Bytes.begin(), sink.Bytes.begin() + 9), Hex("004000 00 00 00000001"));
  EXPECT_EQ(TIdBytes(sink.Bytes.begin() + 9 + 16384, sink.Bytes.begin() + 18 + 16384), Hex("000E20 00 00 00000001"));
  sink.Bytes.clear();
  EXPECT_EQ(data.WriteDataChunks(20000, written), 0);
  EXPECT_EQ(sink.Bytes[4], 0) << "first of the rest";
  EXPECT_EQ(sink.Bytes[9 + 16384 + 4], 1) << "END_STREAM on the last";
}

TEST(HTTP2Frames, SettingsReadListsOnlyWhatCame) {
  TvrnHTTP2_Frame_Settings s(h2frServerRead);
  s.ReadPayload(Hex("0004 00100000 0100 00000001"));
  EXPECT_EQ(s.InitialWindowSize, 1048576);
  EXPECT_EQ(s.HeaderTableSize, 4096);
  EXPECT_TRUE(s.Listed(cvrnH2SettingsInitialWindowSize));
  EXPECT_FALSE(s.Listed(cvrnH2SettingsHeaderTableSize));
  TvrnHTTP2_Frame_Settings peer(h2frServerRead);
  peer.InitialWindowSize = 100;
  peer.HeaderTableSize = 0;
  TvrnHTTP2_Frame_Settings later(h2frServerRead);
  later.ReadPayload(Hex("0003 00000064"));
  later.ApplyListedTo(peer);
  // A later SETTINGS without INITIAL_WINDOW_SIZE keeps the earlier value.
  EXPECT_EQ(peer.InitialWindowSize, 100);
  EXPECT_EQ(peer.HeaderTableSize, 0);
  EXPECT_EQ(peer.MaxConcurrentStreams, 100);
}

// A writer's queue over a stream list with streams 1 and 3 open.
struct TQueueFixture {
  TQueueFixture() {
    writer.OnWriteBytes = sink.Event();
    writer.WriteDataFrames()->SetStreams(&streams);
    writer.WriteDataFrames()->OnStreamEndWritten = [this](Integer s) { streams.CloseLocal(s); };
    streams.Add(1)->StreamState = h2ssOpen;
    streams.Add(3)->StreamState = h2ssOpen;
  }
  void Queue(Integer aStream, size_t aSize, bool aPaced = false) {
    TvrnHTTP2_Frame_Data* d = writer.Frame_Data();
    d->Clear();
    d->StreamIdentifier = aStream;
    d->EndStream = true;
    d->Paced = aPaced;
    d->Data().assign(aSize, 'x');
    d->WriteBytes();
  }
  // Payload octets written per stream so far.
  std::map<uint32_t, size_t> Sent() {
    std::map<uint32_t, size_t> out;
    for (size_t at = 0; at + 9 <= sink.Bytes.size();) {
      const size_t len = (size_t(sink.Bytes[at]) << 16) | (size_t(sink.Bytes[at + 1]) << 8) | sink.Bytes[at + 2];
      out[sink.Bytes[at + 8]] += len;
      at += 9 + len;
    }
    return out;
  }
  TvrnHTTP2_StreamResponses streams;
  TvrnHTTP2_Frame writer{h2frServerWrite};
  TSink sink;
};

TEST(HTTP2FlowControl, BudgetIsTheSmallerWindowAndAStalledStreamBlocksNoOther) {
  TQueueFixture fx;
  fx.writer.SetWriteDataFramesInitialWindowSize(100);
  fx.Queue(1, 300);
  fx.Queue(3, 50);
  // Stream 1 stops at 100; stream 3 behind it still goes.
  EXPECT_EQ(fx.Sent()[1], 100u);
  EXPECT_EQ(fx.Sent()[3], 50u);
  // The connection window (65535 - 150) is not the limit; the stream's is.
  fx.writer.SetWriteDataFramesWindowSize(1, 150);
  EXPECT_EQ(fx.Sent()[1], 250u);
  // Now the connection window is: take it down to 10.
  EXPECT_EQ(fx.writer.WriteDataFrames()->ConnectionWindowSize(), 65535 - 300);
}

TEST(HTTP2FlowControl, InitialWindowChangesApplyAsADifference) {
  TQueueFixture fx;
  fx.writer.SetWriteDataFramesInitialWindowSize(100);
  fx.Queue(1, 300);
  EXPECT_EQ(fx.Sent()[1], 100u);
  // 100 -> 250: the stream's window goes from 0 to 150, not to 250.
  fx.writer.SetWriteDataFramesInitialWindowSize(250);
  EXPECT_EQ(fx.Sent()[1], 250u);
  EXPECT_EQ(fx.streams.GetStream(1)->SendWindowSize, 0);
}

TEST(HTTP2FlowControl, WindowUpdateBeforeTheDataIsKeptAndResetDropsItems) {
  TQueueFixture fx;
  fx.writer.SetWriteDataFramesInitialWindowSize(0);
  fx.writer.SetWriteDataFramesWindowSize(1, 200);
  fx.Queue(1, 200);
  EXPECT_EQ(fx.Sent()[1], 200u);
  fx.Queue(3, 10);
  EXPECT_EQ(fx.writer.WriteDataFrames()->Count(), 1);
  fx.streams.Remove(3);
  fx.writer.WriteDataFrames()->DropStream(3);
  EXPECT_EQ(fx.writer.WriteDataFrames()->Count(), 0);
}

TEST(HTTP2FlowControl, ConnectionWindowOverflowIsAConnectionError) {
  TQueueFixture fx;
  try {
    fx.writer.WriteDataFrames()->AddWindowSize(0, 0x7FFFFFFF);
    FAIL() << "no error";
  } catch (const TvrnHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
  }
  // A stream may carry more than 2 GiB: only its window, not what went over it, is bounded.
  auto entry = fx.streams.GetStream(1);
  for (int i = 0; i < 3; ++i) {
    fx.writer.WriteDataFrames()->AddWindowSize(1, 0x40000000);
    entry->SendWindowSize -= 0x40000000;
  }
  SUCCEED();
}

// A body source of aSize pattern octets that remembers how far it has been read, and fails a
// read that reaches past aFailAt.
class TPatternSource : public TStream {
 public:
  explicit TPatternSource(int64_t aSize, int64_t aFailAt = -1) : FSize(aSize), FFailAt(aFailAt) {}
  int64_t Read(void* aBuffer, int64_t aCount) override {
    const int64_t n = std::max<int64_t>(0, std::min(aCount, FSize - FPos));
    if (FFailAt >= 0 && FPos + n > FFailAt) throw EReadError("Stream read error");
    for (int64_t i = 0; i < n; ++i) static_cast<uint8_t*>(aBuffer)[i] = static_cast<uint8_t>('a' + (FPos + i) % 26);
    FPos += n;
    Furthest = std::max(Furthest, FPos);
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    FPos = aOrigin == soBeginning ? aOffset : aOrigin == soCurrent ? FPos + aOffset : FSize + aOffset;
    return FPos;
  }
  // Looked at by the test while the queue (its owner) still holds it.
  int64_t Furthest = 0;

 private:
  int64_t FSize, FFailAt, FPos = 0;
};

// A body of aSize octets read from its source as the windows open: nothing of it is read
// ahead of them, nothing of it stays in memory between turns, and the whole of it arrives with
// END_STREAM on its last frame.
TEST(HTTP2FlowControl, SourceBodiesAreReadOnlyAsTheWindowsTakeThem) {
  TQueueFixture fx;
  fx.writer.SetWriteDataFramesInitialWindowSize(0);
  constexpr int64_t cSize = 10 * 1024 * 1024;
  auto* source = new TPatternSource(cSize);
  {
    TvrnHTTP2_Frame_Data* d = fx.writer.Frame_Data();
    d->Clear();
    d->StreamIdentifier = 1;
    d->EndStream = true;
    d->SetSource(TOwned<TStream>(source), cSize);
    d->WriteBytes();
  }
  TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
  EXPECT_EQ(source->Furthest, 0);
  EXPECT_EQ(queue->BufferedBytes(), 0);
  EXPECT_NE(queue->StalledSince(), 0u);
  // Grants of different sizes, the connection's window kept open: each is read and sent
  // exactly, in frames of at most 16384 octets.
  queue->AddWindowSize(0, cSize);
  int64_t granted = 0;
  for (const int64_t grant : {1, 100, 16384, 70000, 1000000}) {
    SCOPED_TRACE(grant);
    fx.writer.SetWriteDataFramesWindowSize(1, static_cast<Integer>(grant));
    granted += grant;
    EXPECT_EQ(source->Furthest, granted);
    EXPECT_EQ(fx.Sent()[1], static_cast<size_t>(granted));
    EXPECT_EQ(queue->BufferedBytes(), 0);
    EXPECT_NE(queue->StalledSince(), 0u);
  }
  for (size_t at = 0; at + 9 <= fx.sink.Bytes.size();) {
    const size_t len = (size_t(fx.sink.Bytes[at]) << 16) | (size_t(fx.sink.Bytes[at + 1]) << 8) | fx.sink.Bytes[at + 2];
    ASSERT_LE(len, 16384u);
    ASSERT_EQ(fx.sink.Bytes[at + 4], 0) << "END_STREAM before the end";
    at += 9 + len;
  }
  fx.sink.Bytes.clear();
  fx.writer.SetWriteDataFramesWindowSize(1, static_cast<Integer>(cSize - granted));
  EXPECT_EQ(fx.Sent()[1], static_cast<size_t>(cSize - granted));
  EXPECT_EQ(queue->Count(), 0) << "finished and freed";
  EXPECT_EQ(fx.streams.GetStream(1)->LocalClosed, true);
  // The last frame carries END_STREAM and the pattern goes on where it was.
  const TIdBytes& b = fx.sink.Bytes;
  size_t at = 0, last = 0;
  while (at + 9 <= b.size()) {
    last = at;
    at += 9 + ((size_t(b[at]) << 16) | (size_t(b[at + 1]) << 8) | b[at + 2]);
  }
  EXPECT_EQ(b[last + 4], 1);
  EXPECT_EQ(b[9], static_cast<Byte>('a' + granted % 26));
}

// What the windows hold back is marked with the time it stopped; TakeStalled takes the items
// whose own stream's window is shut and leaves the ones the connection's window holds.
TEST(HTTP2FlowControl, StalledItemsAreTakenByTheWindowThatHoldsThem) {
  TQueueFixture fx;
  TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
  fx.writer.SetWriteDataFramesInitialWindowSize(100);
  fx.Queue(1, 300);  // held by its stream's window at 100
  // In memory whole until its last octet has gone.
  EXPECT_EQ(queue->BufferedBytes(), 300);
  const uint64_t since = queue->StalledSince();
  ASSERT_NE(since, 0u);
  std::vector<Integer> streams;
  bool connection = false;
  queue->TakeStalled(since - 1, streams, connection);
  EXPECT_TRUE(streams.empty()) << "not held that long";
  queue->TakeStalled(since, streams, connection);
  EXPECT_EQ(streams, std::vector<Integer>{1});
  EXPECT_FALSE(connection);
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(queue->StalledSince(), 0u);
  // Stream 3 may take 100 more, but the connection's window is used up.
  fx.writer.WriteDataFrames()->AddWindowSize(0, -(65535 - 100));
  fx.Queue(3, 300);
  EXPECT_EQ(fx.Sent()[3], 0u);
  streams.clear();
  queue->TakeStalled(queue->StalledSince(), streams, connection);
  EXPECT_TRUE(streams.empty());
  EXPECT_TRUE(connection);
  EXPECT_EQ(queue->Count(), 1) << "kept: the connection is what ends";
  // A grant moves it again and its mark goes.
  queue->AddWindowSize(0, 1000);
  queue->SendPending();
  EXPECT_EQ(fx.Sent()[3], 100u);
  fx.writer.SetWriteDataFramesWindowSize(3, 1000);
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(queue->StalledSince(), 0u);
}

// Two bodies queued on one stream go out in the order they came, also when the first is longer
// than a turn and the windows would take some of the second meanwhile.
TEST(HTTP2FlowControl, AStreamsBodiesGoOutInTheirOrder) {
  TQueueFixture fx;
  TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
  fx.writer.SetWriteDataFramesInitialWindowSize(1 << 20);
  queue->AddWindowSize(0, -65535);
  constexpr size_t cFirst = 100000;
  for (const auto& [fill, size] : {std::pair<char, size_t>{'x', cFirst}, {'y', 10}}) {
    TvrnHTTP2_Frame_Data* d = fx.writer.Frame_Data();
    d->Clear();
    d->StreamIdentifier = 1;
    d->EndStream = fill == 'y';
    d->Data().assign(size, static_cast<Byte>(fill));
    d->WriteBytes();
  }
  EXPECT_EQ(queue->Count(), 2);
  fx.writer.SetWriteDataFramesWindowSize(0, 1 << 20);
  EXPECT_EQ(queue->Count(), 0);
  std::string body;
  for (size_t at = 0; at + 9 <= fx.sink.Bytes.size();) {
    const size_t len = (size_t(fx.sink.Bytes[at]) << 16) | (size_t(fx.sink.Bytes[at + 1]) << 8) | fx.sink.Bytes[at + 2];
    body.append(reinterpret_cast<const char*>(fx.sink.Bytes.data()) + at + 9, len);
    at += 9 + len;
  }
  EXPECT_EQ(body, std::string(cFirst, 'x') + std::string(10, 'y'));
}

// Bodies that wait on the connection's window alone take its grants in turns, and the time
// the connection counts as held restarts with each grant: a peer that keeps opening its window
// a little at a time is never held for long, however many bodies share it.
TEST(HTTP2FlowControl, StreamsTakeTheConnectionWindowInTurnsAndAGrantRestartsItsHeldTime) {
  TQueueFixture fx;
  TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
  fx.streams.Add(5)->StreamState = h2ssOpen;
  queue->AddWindowSize(0, -65535);
  for (const Integer stream : {1, 3, 5}) fx.Queue(stream, 50000);
  uint64_t held = queue->StalledSince();
  ASSERT_NE(held, 0u);
  constexpr Integer cGrant = 1000;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitUntil([&] { return GetTickCount64() > held; }, 1000));
    for (int i = 0; i < 3; ++i) fx.writer.SetWriteDataFramesWindowSize(0, cGrant);
    for (const Integer stream : {1, 3, 5}) EXPECT_EQ(fx.Sent()[stream], static_cast<size_t>(round * cGrant)) << stream;
    const uint64_t since = queue->StalledSince();
    EXPECT_GT(since, held) << "the grants did not restart the time";
    held = since;
  }
  // Nothing was held by its own stream: nothing to take but the connection.
  std::vector<Integer> streams;
  bool connection = false;
  queue->TakeStalled(held, streams, connection);
  EXPECT_TRUE(streams.empty());
  EXPECT_TRUE(connection);
  EXPECT_EQ(queue->Count(), 3);
  // A stream reset takes its body with it; once none waits, the connection holds nothing.
  for (const Integer stream : {1, 3, 5}) {
    fx.streams.Remove(stream);
    queue->DropStream(stream);
  }
  EXPECT_EQ(queue->StalledSince(), 0u);
}

// A source that fails part-way costs its own stream only: the owner hears of it (and resets
// it), the other stream's body goes on whole.
TEST(HTTP2FlowControl, AFailingSourceEndsItsStreamOnly) {
  TQueueFixture fx;
  std::vector<Integer> failed;
  fx.writer.WriteDataFrames()->OnStreamFailed = [&](Integer s) { failed.push_back(s); };
  TvrnHTTP2_Frame_Data* d = fx.writer.Frame_Data();
  d->Clear();
  d->StreamIdentifier = 1;
  d->EndStream = true;
  d->SetSource(TOwned<TStream>(new TPatternSource(200000, 100000)), 200000);
  d->WriteBytes();
  fx.Queue(3, 50000);
  fx.writer.SetWriteDataFramesWindowSize(0, 400000);
  fx.writer.SetWriteDataFramesWindowSize(1, 400000);
  EXPECT_EQ(failed, std::vector<Integer>{1});
  EXPECT_LT(fx.Sent()[1], 100000u);
  EXPECT_EQ(fx.Sent()[3], 50000u);
  EXPECT_EQ(fx.writer.WriteDataFrames()->Count(), 0);
}

// The DATA frames in aBytes as (stream, payload length), in the order they were written.
std::vector<std::pair<uint32_t, size_t>> DataFrames(const TIdBytes& aBytes) {
  std::vector<std::pair<uint32_t, size_t>> out;
  for (size_t at = 0; at + 9 <= aBytes.size();) {
    const size_t len = (size_t(aBytes[at]) << 16) | (size_t(aBytes[at + 1]) << 8) | aBytes[at + 2];
    if (aBytes[at + 3] == 0) out.emplace_back(aBytes[at + 8], len);
    at += 9 + len;
  }
  return out;
}

// A stream with three bodies queued gets one turn of 64 KiB a round, as a stream with one: the
// other stream's body goes after 64 KiB of them, not after all three; each stream's bytes stay
// in order and whole.
TEST(HTTP2FlowControl, AStreamWithManyBodiesTakesOneTurnARound) {
  TQueueFixture fx;
  TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
  fx.writer.SetWriteDataFramesInitialWindowSize(1 << 20);
  queue->AddWindowSize(0, -65535);
  for (int i = 0; i < 3; ++i) fx.Queue(1, 40000);
  fx.Queue(3, 120000);
  ASSERT_EQ(queue->Count(), 4);
  ASSERT_EQ(queue->BufferedBytes(), 240000);
  fx.writer.SetWriteDataFramesWindowSize(0, 1 << 20);
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(queue->BufferedBytes(), 0);
  // Octets of stream 1 before stream 3's first frame, and the turns' order.
  size_t before = 0;
  bool other = false;
  std::vector<uint32_t> turns;
  size_t turn = 0;
  for (const auto& [stream, length] : DataFrames(fx.sink.Bytes)) {
    if (stream == 3) other = true;
    if (!other) before += length;
    if (turns.empty() || turns.back() != stream) {
      turns.push_back(stream);
      turn = 0;
    }
    turn += length;
    EXPECT_LE(turn, static_cast<size_t>(cvrnHTTP2SendTurn)) << "a turn of stream " << stream;
  }
  EXPECT_EQ(before, static_cast<size_t>(cvrnHTTP2SendTurn));
  EXPECT_EQ(turns, (std::vector<uint32_t>{1, 3, 1, 3}));
  EXPECT_EQ(fx.Sent()[1], 120000u);
  EXPECT_EQ(fx.Sent()[3], 120000u);
}

// Where the transport beneath does not wait for the socket, nothing more goes to it while it
// holds its low mark: a body from a source is read a turn at a time as it takes what it has, the
// owner is asked to go on once it has taken it, and the body arrives whole.
TEST(HTTP2FlowControl, NothingMoreGoesToATransportThatHoldsItsLowMark) {
  TQueueFixture fx;
  TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
  constexpr int64_t cSize = 4 << 20;
  constexpr Int64 cMark = 100000;
  // What the socket has not taken yet of what was written.
  Int64 pending = 0;
  int asked = 0;
  fx.writer.OnWriteBytes = [&](TObject*, const TIdBytes& b) {
    fx.sink.Bytes.insert(fx.sink.Bytes.end(), b.begin(), b.end());
    pending += static_cast<Int64>(b.size());
  };
  queue->TransportPending = [&] { return pending; };
  queue->OnTransportFull = [&] {
    ++asked;
    return true;
  };
  queue->TransportLowMark = cMark;
  fx.writer.SetWriteDataFramesInitialWindowSize(0x7FFFFFFF);
  queue->AddWindowSize(0, 0x7FFFFFFF - 65535);
  auto* source = new TPatternSource(cSize);
  TvrnHTTP2_Frame_Data* d = fx.writer.Frame_Data();
  d->Clear();
  d->StreamIdentifier = 1;
  d->EndStream = true;
  d->SetSource(TOwned<TStream>(source), cSize);
  d->WriteBytes();
  int rounds = 0;
  while (queue->Count() > 0) {
    ASSERT_LT(++rounds, 1000);
    ASSERT_TRUE(queue->WaitsForTransport());
    EXPECT_EQ(asked, rounds);
    // It stopped at the mark, a turn past it at most; no more of the source was read than went out.
    EXPECT_GE(pending, cMark);
    EXPECT_LE(pending, cMark + cvrnHTTP2SendTurn + 9 * 4);
    EXPECT_EQ(source->Furthest, static_cast<int64_t>(fx.Sent()[1]));
    EXPECT_EQ(queue->BufferedBytes(), 0);
    // The socket takes it; the owner goes on.
    pending = 0;
    queue->SendPending();
  }
  EXPECT_FALSE(queue->WaitsForTransport());
  EXPECT_EQ(fx.Sent()[1], static_cast<size_t>(cSize));
  EXPECT_GT(rounds, static_cast<int>(cSize / (cMark + cvrnHTTP2SendTurn)) - 1);
  // A transport that took enough meanwhile (the ask answers false) lets the pass go on at once.
  pending = 0;
  queue->OnTransportFull = [&] {
    pending = 0;
    return false;
  };
  fx.Queue(3, 1 << 20);
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(fx.Sent()[3], 1u << 20);
}

// What the queue holds counts toward its bound with what the transport holds: a body queued
// behind others past it is handed to the owner, one queued when nothing is held is not whatever
// its size; while it holds half the bound its reader grants the peer no window. Paced replies
// (written as their requests were raised) never go to the owner, and do not count against the
// bodies that do.
TEST(HTTP2FlowControl, BodiesPastTheBoundGoToTheOwner) {
  struct TRow {
    const char* Name;
    std::vector<size_t> Bodies;
    Int64 Transport;
    bool Over;
    std::vector<bool> Paced = {};
  };
  const std::vector<TRow> table = {
      {"one body past the bound, nothing held before", {3000}, 0, false},
      {"behind another, within the bound", {400, 500}, 0, false},
      {"behind another, past the bound", {400, 700}, 0, true},
      {"behind another, past it with what the transport holds", {400, 500}, 200, true},
      {"paced replies, far past the bound", {400, 700, 3000}, 200, false, {true, true, true}},
      {"behind paced replies", {400, 700, 600}, 0, false, {true, true, false}},
      {"paced replies between others past the bound", {400, 3000, 700}, 0, true, {false, true, false}},
  };
  for (const TRow& row : table) {
    SCOPED_TRACE(row.Name);
    TQueueFixture fx;
    TvrnHTTP2_Write_Data_Frames* queue = fx.writer.WriteDataFrames();
    fx.writer.SetWriteDataFramesInitialWindowSize(0);
    queue->MaxHeld = 1000;
    queue->HoldGrantsAt = 500;
    queue->TransportPending = [&] { return row.Transport; };
    std::vector<Int64> over;
    queue->OnOverBound = [&](Int64 aBound) { over.push_back(aBound); };
    for (size_t i = 0; i < row.Bodies.size(); ++i) fx.Queue(1, row.Bodies[i], i < row.Paced.size() && row.Paced[i]);
    EXPECT_EQ(over, row.Over ? std::vector<Int64>{1000} : std::vector<Int64>{});
    EXPECT_EQ(queue->HoldsGrants(), queue->BufferedBytes() >= 500);
  }
}

// One frame on the wire: aPayload after the 9-octet header.
TIdBytes WireFrame(Byte aType, Byte aFlags, uint32_t aStream, const TIdBytes& aPayload) {
  TIdBytes f = {Byte(aPayload.size() >> 16), Byte(aPayload.size() >> 8), Byte(aPayload.size()), aType, aFlags,
                Byte(aStream >> 24), Byte(aStream >> 16), Byte(aStream >> 8), Byte(aStream)};
  f.insert(f.end(), aPayload.begin(), aPayload.end());
  return f;
}

// A server reader whose writer's queue holds 1000 octets or more for the peer raises no request:
// each completes (its content-length checked, its stream counted as open) and waits, in order,
// behind those that wait already; RaiseHeldRequests raises them while less is held, drops one
// the peer reset meanwhile, and only then is an upload done with. Each raised request is answered
// at once with 600 octets the peer's windows hold back, as a handler making its reply would.
TEST(HTTP2Reader, RequestsWaitWhileMuchIsHeldForThePeer) {
  TvrnHTTP2_Frame reader(h2frServerRead);
  TvrnHTTP2_Frame writer(h2frServerWrite);
  TSink sink;
  reader.OnWriteBytes = sink.Event();
  writer.OnWriteBytes = sink.Event();
  TvrnHTTP2_Write_Data_Frames* queue = writer.WriteDataFrames();
  queue->SetStreams(reader.Streams());
  queue->OnStreamEndWritten = [&](Integer s) { reader.Streams()->CloseLocal(s); };
  queue->HoldRequestsAt = 1000;
  reader.SendQueue = queue;
  // The peer's grants reach the queue, as the session hands them on.
  reader.OnReadFrameWindowUpdate = [&](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
    writer.SetWriteDataFramesWindowSize(f->StreamIdentifier, static_cast<TvrnHTTP2_Frame_WindowUpdate*>(f)->WindowSizeIncrement);
  };
  writer.SetWriteDataFramesInitialWindowSize(0);
  std::vector<std::string> events;
  TMemoryStream upload;
  reader.OnReadCreatePostStream = [&](TvrnHTTP2_Frame*, TStringList*, TStream*& s) { s = &upload; };
  reader.OnReadDonePostStream = [&](TvrnHTTP2_Frame*, TStringList*, TStream* s) {
    events.push_back("done " + std::to_string(s->Size()));
  };
  reader.OnReadStreamResponse = [&](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
    events.push_back("raised " + std::to_string(s->StreamIdentifier));
    TvrnHTTP2_Frame_Data* d = writer.Frame_Data();
    d->Clear();
    d->StreamIdentifier = s->StreamIdentifier;
    d->EndStream = true;
    d->Paced = true;
    d->Data().assign(600, 'r');
    d->WriteBytes();
  };
  const TIdBytes get = Hex("82 86 84 01 01 68");
  TIdBytes in;
  for (uint32_t id : {1u, 3u, 5u, 7u}) {
    const TIdBytes f = WireFrame(1, 0x05, id, get);
    in.insert(in.end(), f.begin(), f.end());
  }
  // A POST of 5 octets on stream 9, its upload going to a stream.
  for (const TIdBytes& f : {WireFrame(1, 0x04, 9, Hex("83 86 84 01 01 68")), WireFrame(0, 0x01, 9, Hex("61 62 63 64 65"))})
    in.insert(in.end(), f.begin(), f.end());
  reader.ReadBytes(in);
  // The first answer holds 600, the second 1200: the rest wait, and stay open.
  EXPECT_EQ(events, (std::vector<std::string>{"raised 1", "raised 3"}));
  EXPECT_EQ(reader.HeldRequests(), 3u);
  EXPECT_EQ(reader.Streams()->ConcurrentStreams(), 5);
  reader.RaiseHeldRequests();
  EXPECT_EQ(reader.HeldRequests(), 3u);
  // The peer resets stream 5 and reads stream 1's answer: 600 held, one more is raised.
  reader.ReadBytes(WireFrame(3, 0, 5, Hex("00000008")));
  reader.ReadBytes(WireFrame(8, 0, 1, Hex("00000258")));
  EXPECT_EQ(queue->BufferedBytes(), 600);
  reader.RaiseHeldRequests();
  EXPECT_EQ(events, (std::vector<std::string>{"raised 1", "raised 3", "raised 7"}));
  // A request that completes meanwhile waits behind the one still waiting.
  reader.ReadBytes(WireFrame(1, 0x05, 11, get));
  EXPECT_EQ(reader.HeldRequests(), 2u);
  reader.ReadBytes(WireFrame(8, 0, 3, Hex("00000258")));
  reader.ReadBytes(WireFrame(8, 0, 7, Hex("00000258")));
  reader.RaiseHeldRequests();
  EXPECT_EQ(events, (std::vector<std::string>{"raised 1", "raised 3", "raised 7", "raised 9", "done 5", "raised 11"}));
  EXPECT_EQ(reader.HeldRequests(), 0u);
}

// A server reader and writer as a session pairs them: requests wait while the queue holds 1000
// octets or more, and each raised request is answered with 1200 octets the peer's windows (0)
// hold back, so after the first one every request waits. Read returns the error code of what
// the reader raised (the stream error's code, 100 + the code of a connection error), -1 when
// nothing.
struct THoldingPair {
  TvrnHTTP2_Frame Reader{h2frServerRead};
  TvrnHTTP2_Frame Writer{h2frServerWrite};
  TSink Sink;
  std::vector<Integer> Raised;
  // Each raised request's decoded list, as the handler saw it.
  std::vector<std::string> Lists;
  THoldingPair() {
    Reader.OnWriteBytes = Sink.Event();
    Writer.OnWriteBytes = Sink.Event();
    TvrnHTTP2_Write_Data_Frames* queue = Writer.WriteDataFrames();
    queue->SetStreams(Reader.Streams());
    queue->OnStreamEndWritten = [this](Integer s) { Reader.Streams()->CloseLocal(s); };
    queue->HoldRequestsAt = 1000;
    Reader.SendQueue = queue;
    Reader.OnReadFrameWindowUpdate = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
      Writer.SetWriteDataFramesWindowSize(f->StreamIdentifier,
                                          static_cast<TvrnHTTP2_Frame_WindowUpdate*>(f)->WindowSizeIncrement);
    };
    Writer.SetWriteDataFramesInitialWindowSize(0);
    Reader.OnReadStreamResponse = [this](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
      Raised.push_back(s->StreamIdentifier);
      Lists.push_back(s->Frame_Headers->Headers()->Text());
      TvrnHTTP2_Frame_Data* d = Writer.Frame_Data();
      d->Clear();
      d->StreamIdentifier = s->StreamIdentifier;
      d->EndStream = true;
      d->Paced = true;
      d->Data().assign(1200, 'r');
      d->WriteBytes();
    };
  }
  int Read(const TIdBytes& aWire) {
    try {
      Reader.ReadBytes(aWire);
      return -1;
    } catch (const TvrnHTTP2Exception& e) {
      // As the session answers a stream error: the stream is forgotten.
      if (e.ErrorResponse == h2errRST_STREAM) {
        Reader.StreamResetByUs(e.StreamIdentifier);
        return e.ErrorCode;
      }
      return 100 + e.ErrorCode;
    }
  }
};

TIdBytes Cat(std::initializer_list<TIdBytes> aParts) {
  TIdBytes out;
  for (const TIdBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const TIdBytes cHeldGet = Hex("82 86 84 01 01 68");

// A waiting request is a stream: reset by the peer, by us for its error, or by another thread
// (the session's own reset), it leaves the waiting list at once with its header list, and the
// streams left are the ones raised. Fifty of them leave nothing behind, and one that is not
// reset is raised in its turn once less is held.
TEST(HTTP2Reader, AWaitingRequestGoesWithItsStreamsReset) {
  struct TRow {
    const char* Name;
    std::function<int(THoldingPair&, uint32_t)> Reset;
  } rows[] = {
      {"the peer resets it", [](THoldingPair& p, uint32_t id) { return p.Read(WireFrame(3, 0, id, Hex("00000008"))); }},
      {"DATA after its end: we reset it",
       [](THoldingPair& p, uint32_t id) { return p.Read(WireFrame(0, 0, id, TIdBytes())); }},
      {"another thread resets it",
       [](THoldingPair& p, uint32_t id) {
         std::thread([&] { p.Reader.StreamResetByUs(static_cast<Integer>(id)); }).join();
         return -1;
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THoldingPair pair;
    pair.Reader.ResetAllowance = 0;
    EXPECT_EQ(pair.Read(WireFrame(1, 0x05, 1, cHeldGet)), -1);
    // Stream 1 was handed on: its list counts no more.
    EXPECT_EQ(pair.Reader.Streams()->HeaderBytes(), 0);
    for (uint32_t id = 3; id < 103; id += 2) {
      ASSERT_EQ(pair.Read(WireFrame(1, 0x05, id, cHeldGet)), -1);
      ASSERT_EQ(pair.Reader.HeldRequests(), 1u);
      EXPECT_EQ(pair.Reader.Streams()->HeaderBytes(), 42 + 43 + 38 + 43);
      const int code = row.Reset(pair, id);
      EXPECT_TRUE(code == -1 || code == h2erSTREAM_CLOSED) << code;
      EXPECT_EQ(pair.Reader.HeldRequests(), 0u) << "stream " << id;
      EXPECT_EQ(pair.Reader.Streams()->Count(), 1);
      EXPECT_EQ(pair.Reader.Streams()->HeaderBytes(), 0);
    }
    EXPECT_EQ(pair.Raised, std::vector<Integer>{1});
    EXPECT_EQ(pair.Read(WireFrame(1, 0x05, 103, cHeldGet)), -1);
    EXPECT_EQ(pair.Read(WireFrame(8, 0, 1, Hex("000004B0"))), -1);
    pair.Reader.RaiseHeldRequests();
    EXPECT_EQ(pair.Raised, (std::vector<Integer>{1, 103}));
  }
}

// Waiting requests count among the open streams: with a cap of 3 two wait beside the one
// answered and the next is refused. Without a cap MaxHeldRequests bounds them.
TEST(HTTP2Reader, WaitingRequestsAreBoundedByTheStreamCapOrTheirOwn) {
  struct TRow {
    const char* Name;
    Integer Cap;
    Integer MaxHeld;
  } rows[] = {{"a cap of three streams", 3, 1000}, {"no cap, at most two wait", 2147483647, 2}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THoldingPair pair;
    pair.Reader.ResetAllowance = 0;
    pair.Reader.MaxConcurrentStreams = row.Cap;
    pair.Reader.MaxHeldRequests = row.MaxHeld;
    std::vector<int> codes;
    for (uint32_t id = 1; id < 12; id += 2) codes.push_back(pair.Read(WireFrame(1, 0x05, id, cHeldGet)));
    EXPECT_EQ(codes, (std::vector<int>{-1, -1, -1, h2erREFUSED_STREAM, h2erREFUSED_STREAM, h2erREFUSED_STREAM}));
    EXPECT_EQ(pair.Reader.HeldRequests(), 2u);
    EXPECT_EQ(pair.Reader.Streams()->Count(), 3);
  }
}

// Streams we reset for the peer's errors cost it what a cancel costs: past the allowance the
// connection ends (ENHANCE_YOUR_CALM), whichever the error.
TEST(HTTP2Reader, ThePeersStreamErrorsCountAgainstTheResetAllowance) {
  struct TRow {
    const char* Name;
    std::function<TIdBytes(uint32_t)> Wire;
    int Code;
    Integer Cap = 2147483647;
  } rows[] = {
      {"DATA after the stream's end",
       [](uint32_t id) { return Cat({WireFrame(1, 0x05, id, cHeldGet), WireFrame(0, 0, id, TIdBytes())}); },
       h2erSTREAM_CLOSED},
      {"a malformed request",  // an upper-case name
       [](uint32_t id) { return WireFrame(1, 0x05, id, Hex("82 86 84 01 01 68 40 01 58 01 79")); }, h2erPROTOCOL_ERROR},
      {"a stream past the cap", [](uint32_t id) { return WireFrame(1, 0x04, id, cHeldGet); }, h2erREFUSED_STREAM, 1},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THoldingPair pair;
    pair.Reader.ResetAllowance = 5;
    pair.Reader.ResetRegainMs = 0;
    pair.Reader.MaxConcurrentStreams = row.Cap;
    // Stream 1 stays open (with a cap of one, the only one).
    EXPECT_EQ(pair.Read(WireFrame(1, 0x04, 1, cHeldGet)), -1);
    std::vector<int> codes;
    for (uint32_t id = 3; id < 3 + 2 * 7; id += 2) codes.push_back(pair.Read(row.Wire(id)));
    EXPECT_EQ(codes, (std::vector<int>{row.Code, row.Code, row.Code, row.Code, row.Code, 100 + h2erENHANCE_YOUR_CALM,
                                       100 + h2erENHANCE_YOUR_CALM}));
  }
}

// The writer's queue tells its owner when what held the waiting requests has gone, on whatever
// thread let it go (a window opened, a stream dropped), so that a reader that reads only with
// input raises them; while it still holds much, or no request waits, it says nothing.
TEST(HTTP2Reader, TheQueueSaysWhenWaitingRequestsMayGo) {
  struct TRow {
    const char* Name;
    std::function<void(THoldingPair&)> Free;
  } rows[] = {
      {"the window opens", [](THoldingPair& p) { p.Writer.SetWriteDataFramesWindowSize(1, 1200); }},
      {"the stream is dropped", [](THoldingPair& p) { p.Reader.StreamResetByUs(1); }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THoldingPair pair;
    std::atomic<int> told{0};
    pair.Writer.WriteDataFrames()->OnRequestsMayGo = [&] { ++told; };
    EXPECT_EQ(pair.Read(WireFrame(1, 0x05, 1, cHeldGet)), -1);
    // Nothing waits yet; then one waits while much is still held.
    pair.Writer.SetWriteDataFramesWindowSize(1, 1);
    EXPECT_EQ(pair.Read(WireFrame(1, 0x05, 3, cHeldGet)), -1);
    pair.Writer.SetWriteDataFramesWindowSize(1, 1);
    EXPECT_EQ(told.load(), 0);
    std::thread([&] { row.Free(pair); }).join();
    EXPECT_EQ(told.load(), 1);
    pair.Reader.RaiseHeldRequests();
    EXPECT_EQ(pair.Raised, (std::vector<Integer>{1, 3}));
  }
}

// Raising stops as soon as the caller says so (the session has ended), whatever still waits.
TEST(HTTP2Reader, RaisingWaitingRequestsStopsWhenTheCallerSays) {
  THoldingPair pair;
  for (uint32_t id = 1; id < 8; id += 2) EXPECT_EQ(pair.Read(WireFrame(1, 0x05, id, cHeldGet)), -1);
  EXPECT_EQ(pair.Reader.HeldRequests(), 3u);
  pair.Writer.WriteDataFrames()->HoldRequestsAt = 1000000;
  bool ended = false;
  pair.Reader.OnReadStreamResponse = [&](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
    pair.Raised.push_back(s->StreamIdentifier);
    ended = true;
  };
  pair.Reader.RaiseHeldRequests([&] { return !ended; });
  EXPECT_EQ(pair.Raised, (std::vector<Integer>{1, 3}));
  EXPECT_EQ(pair.Reader.HeldRequests(), 2u);
}

// What the decoded header lists of a connection's open streams and waiting requests take is
// bounded as a whole: one octet on the wire that refers to a 4000-octet table entry counts as
// the entry. A list that finds no room is refused (REFUSED_STREAM) and never held, though its
// block is decoded (the next block refers to the table as the peer left it); a request handed
// on gives its share back; waiting requests keep theirs.
TEST(HTTP2Reader, HeaderListsOfAConnectionStayWithinItsBudget) {
  THoldingPair pair;
  pair.Reader.ResetAllowance = 0;
  constexpr Int64 cBudget = 50000;
  pair.Reader.HeaderListBudget = cBudget;
  const std::string big(4000, 'v');
  // A GET without END_STREAM that puts x-big into the table and refers to it aRefs times more.
  auto get = [&](uint32_t aId, int aRefs, bool aFirst, Byte aFlags = 0x04) {
    TIdBytes block = cHeldGet;
    if (aFirst) {
      const TIdBytes literal = Hex("40 05 78 2d 62 69 67 7f a1 1e");
      block.insert(block.end(), literal.begin(), literal.end());
      block.insert(block.end(), big.begin(), big.end());
    }
    block.insert(block.end(), static_cast<size_t>(aRefs), 0xBE);
    return WireFrame(1, aFlags, aId, block);
  };
  const TIdBytes end = TIdBytes();
  auto held = [&] { return pair.Reader.Streams()->HeaderBytes(); };
  // About 20 KB each: two fit, the third does not, a small one still does.
  EXPECT_EQ(pair.Read(get(1, 4, true)), -1);
  EXPECT_EQ(pair.Read(get(3, 5, false)), -1);
  EXPECT_EQ(pair.Read(get(5, 5, false)), h2erREFUSED_STREAM);
  EXPECT_EQ(pair.Read(get(7, 0, false)), -1);
  EXPECT_LE(held(), cBudget);
  EXPECT_GT(held(), 40000);
  // Eight megabytes decoded from two kilobytes: refused, nothing of it held.
  EXPECT_EQ(pair.Read(get(9, 2000, false)), h2erREFUSED_STREAM);
  EXPECT_LE(held(), cBudget);
  // Stream 1 ends: raised, with its list whole, and its share goes; then there is room again.
  EXPECT_EQ(pair.Read(WireFrame(0, 0x01, 1, end)), -1);
  EXPECT_EQ(pair.Raised, std::vector<Integer>{1});
  EXPECT_NE(pair.Lists[0].find("x-big=" + big), std::string::npos);
  EXPECT_LT(held(), 30000);
  EXPECT_EQ(pair.Read(get(11, 5, false)), -1);
  // Stream 3 ends and waits (1200 octets are held for the peer): its list stays counted.
  EXPECT_EQ(pair.Read(WireFrame(0, 0x01, 3, end)), -1);
  EXPECT_EQ(pair.Reader.HeldRequests(), 1u);
  EXPECT_EQ(pair.Read(get(13, 5, false)), h2erREFUSED_STREAM);
  // The peer reads: stream 3 is raised with the list the table gave it.
  EXPECT_EQ(pair.Read(WireFrame(8, 0, 1, Hex("000004B0"))), -1);
  pair.Reader.RaiseHeldRequests();
  EXPECT_EQ(pair.Raised, (std::vector<Integer>{1, 3}));
  EXPECT_NE(pair.Lists[1].find("x-big=" + big), std::string::npos);
  EXPECT_EQ(pair.Read(get(15, 5, false)), -1);
  // A trailer block that finds no room refuses its stream too.
  EXPECT_EQ(pair.Read(get(11, 6, false, 0x05)), h2erREFUSED_STREAM);
  EXPECT_LE(held(), cBudget);
  // The connection's end gives back what its streams held.
  pair.Reader.Streams()->Clear();
  EXPECT_EQ(held(), 0);
}

TEST(HTTP2Reader, ReceiveWindowsGrantWhatWasConsumedAtHalf) {
  TvrnHTTP2_Frame reader(h2frServerRead);
  TSink sink;
  reader.OnWriteBytes = sink.Event();
  // POST on stream 1, then 40000 body octets without END_STREAM.
  TIdBytes in = Hex("000006 01 04 00000001 83 86 84 01 01 68");
  for (int i = 0; i < 3; ++i) {
    const size_t len = i < 2 ? 16384 : 40000 - 2 * 16384;
    TIdBytes h = {Byte(len >> 16), Byte(len >> 8), Byte(len), 0, 0, 0, 0, 0, 1};
    in.insert(in.end(), h.begin(), h.end());
    in.insert(in.end(), len, 'b');
  }
  reader.ReadBytes(in);
  // At 32768 consumed: one connection and one stream grant of 32768.
  EXPECT_EQ(sink.Bytes, Hex("000004 08 00 00000000 00008000 000004 08 00 00000001 00008000"));
}

TEST(HTTP2Reader, ResynchronisesOnTheNextFrameAfterAStreamError) {
  TvrnHTTP2_Frame reader(h2frServerRead);
  int requests = 0;
  reader.OnReadStreamResponse = [&](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse*) { ++requests; };
  // A PRIORITY of 4 octets (a stream error), then a complete GET on stream 1.
  TIdBytes in = Hex("000004 02 00 00000003 00000000 000006 01 05 00000001 82 86 84 01 01 68");
  EXPECT_THROW(reader.ReadBytes(in), TvrnHTTP2Exception);
  reader.ReadBytes(nullptr, 0);
  EXPECT_EQ(requests, 1);
}

// Streams the peer opens and cancels at once: an allowance of them in a burst, then a
// connection error ENHANCE_YOUR_CALM; one regained per ResetRegainMs.
TEST(HTTP2Reader, CancelledStreamsPastTheAllowanceEndTheConnection) {
  struct TRow {
    const char* Name;
    int Pairs;
    bool Ends;
  } rows[] = {{"within the allowance", 5, false}, {"one past it", 6, true}, {"far past it", 50, true}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TvrnHTTP2_Frame reader(h2frServerRead);
    reader.ResetAllowance = 5;
    reader.ResetRegainMs = 0;
    int requests = 0;
    reader.OnReadStreamResponse = [&](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse*) { ++requests; };
    TIdBytes in;
    for (int i = 0; i < row.Pairs; ++i) {
      const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
      // A GET whose answer is still to come, and its cancel.
      const TIdBytes get = WireFrame(1, 0x05, id, Hex("82 86 84 01 01 68"));
      const TIdBytes rst = WireFrame(3, 0, id, Hex("00000008"));
      in.insert(in.end(), get.begin(), get.end());
      in.insert(in.end(), rst.begin(), rst.end());
    }
    try {
      reader.ReadBytes(in);
      EXPECT_FALSE(row.Ends);
    } catch (const TvrnHTTP2Exception& e) {
      EXPECT_TRUE(row.Ends);
      EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
      EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
    }
    EXPECT_EQ(requests, std::min(row.Pairs, 6));
  }
  // With time the allowance comes back: a peer that cancels now and then is never ended.
  TvrnHTTP2_Frame reader(h2frServerRead);
  reader.ResetAllowance = 2;
  reader.ResetRegainMs = 1;
  for (uint32_t id = 1; id < 40; id += 2) {
    const uint64_t before = GetTickCount64();
    reader.ReadBytes(WireFrame(1, 0x04, id, Hex("83 86 84 01 01 68")));
    EXPECT_NO_THROW(reader.ReadBytes(WireFrame(3, 0, id, Hex("00000008"))));
    while (GetTickCount64() - before < 2) std::this_thread::yield();
  }
}

// Every CONNECT is raised as soon as its headers are complete; only an announced extended
// CONNECT that leaves its stream open is a tunnel. A plain one (RFC 7540 8.3, with only
// :method and :authority) is no malformed request.
TEST(HTTP2Reader, ConnectsAreRaisedAtOnceAndOnlyOpenExtendedOnesAreTunnels) {
  const std::string connect = "02 07" + std::string(" 43 4F 4E 4E 45 43 54");  // :method CONNECT
  const std::string protocol = " 00 09 3A 70 72 6F 74 6F 63 6F 6C 09 77 65 62 73 6F 63 6B 65 74";  // :protocol websocket
  const std::string authority = " 01 01 68";
  const std::string schemePath = " 86 84";
  struct TRow {
    const char* Name;
    std::string Block;
    Byte Flags;
    bool Tunnel;
  } rows[] = {
      {"plain, :method and :authority only", connect + authority, 0x04, false},
      {"plain, with :scheme and :path", connect + schemePath + authority, 0x04, false},
      {"plain, ending its stream", connect + authority, 0x05, false},
      {"extended", connect + protocol + schemePath + authority, 0x04, true},
      {"extended, ending its stream", connect + protocol + schemePath + authority, 0x05, false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TvrnHTTP2_Frame reader(h2frServerRead);
    reader.EnableConnectProtocol = true;
    int raised = 0;
    bool isConnect = false, tunnel = false;
    reader.OnReadStreamResponse = [&](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
      ++raised;
      isConnect = s->Connect;
      tunnel = s->Tunnel;
    };
    EXPECT_NO_THROW(reader.ReadBytes(WireFrame(1, row.Flags, 1, Hex(row.Block))));
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(isConnect);
    EXPECT_EQ(tunnel, row.Tunnel);
  }
}

// A request is raised once, with its whole body, when the octet that ends it has been read, and
// not before, wherever the reads cut the frames: in a frame header, in a payload, between a
// HEADERS and its CONTINUATION, with padding, a PING and another stream's request in between.
TEST(HTTP2Reader, RequestsWaitForTheirLastOctetWhereverTheReadsCut) {
  auto frame = [](Byte aType, Byte aFlags, Byte aStream, const std::string& aPayloadHex) {
    const TIdBytes payload = Hex(aPayloadHex);
    TIdBytes f = {Byte(payload.size() >> 16), Byte(payload.size() >> 8), Byte(payload.size()), aType, aFlags, 0, 0, 0,
                  aStream};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  std::vector<TIdBytes> frames = {
      frame(1, 0x00, 1, "83 86 84"),                    // POST on stream 1, block goes on...
      frame(9, 0x04, 1, "01 01 68"),                    // ...and ends in a CONTINUATION
      frame(0, 0x08, 1, "03 61 62 63 64 65 00 00 00"),  // "abcde", 3 octets of padding
      frame(1, 0x04, 3, "83 86 84 01 01 68"),           // POST on stream 3
      frame(6, 0x00, 0, "01 02 03 04 05 06 07 08"),     // PING
      frame(0, 0x00, 1, "66 67 68 69 6a"),              // "fghij"
      frame(0, 0x01, 3, "78 79 7a"),                    // "xyz", END_STREAM of stream 3
      frame(0, 0x00, 1, ""),                            // empty DATA
      frame(0, 0x01, 1, "6b 6c 6d"),                    // "klm", END_STREAM of stream 1
  };
  TIdBytes wire;
  for (const TIdBytes& f : frames) wire.insert(wire.end(), f.begin(), f.end());
  // Where the END_STREAM frame of stream 3 ends; stream 1's ends with the wire.
  const size_t stream3Ends = wire.size() - frames[8].size() - frames[7].size();

  struct TRun {
    TvrnHTTP2_Frame Reader{h2frServerRead};
    std::vector<std::pair<Integer, std::string>> Requests;
    size_t Fed = 0;
    std::vector<size_t> RaisedAt;
    TRun() {
      Reader.OnReadStreamResponse = [this](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
        const TIdBytes& b = s->Frame_Data->Data();
        Requests.emplace_back(s->StreamIdentifier, std::string(b.begin(), b.end()));
        RaisedAt.push_back(Fed);
      };
    }
    void Feed(const TIdBytes& aWire, size_t aFrom, size_t aTo) {
      Fed = aTo;
      Reader.ReadBytes(aWire.data() + aFrom, aTo - aFrom);
    }
  };
  const std::vector<std::pair<Integer, std::string>> expected = {{3, "xyz"}, {1, "abcdefghijklm"}};
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    TRun run;
    run.Feed(wire, 0, cut);
    run.Feed(wire, cut, wire.size());
    // Each is raised by the read that brought the last octet of its END_STREAM frame.
    const std::vector<size_t> at = {cut >= stream3Ends ? cut : wire.size(), wire.size()};
    EXPECT_EQ(run.Requests, expected) << "two reads cut at " << cut;
    EXPECT_EQ(run.RaisedAt, at) << "two reads cut at " << cut;
  }
  TRun single;
  for (size_t i = 0; i < wire.size(); ++i) single.Feed(wire, i, i + 1);
  EXPECT_EQ(single.Requests, expected);
  EXPECT_EQ(single.RaisedAt, (std::vector<size_t>{stream3Ends, wire.size()}));
}

// Close on an HTTP/2 connection: GOAWAY with the code the close code stands for (1000 and 1001
// NO_ERROR, 1002 PROTOCOL_ERROR, else INTERNAL_ERROR), the last stream the peer opened, then the
// transport goes.
TEST(HTTP2Session, CloseSendsGoAwayWithTheMatchingCode) {
  const std::vector<std::pair<Integer, Byte>> table = {{1000, 0}, {1001, 0}, {1002, 1}, {1011, 2}, {3000, 2}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.first);
    auto c = MakeShared<TMemoryConnection>();
    c->SetTransport(trpHTTP2);
    c->Close(row.first);
    TIdBytes expected = Hex("000008 07 00 00000000 00000000 000000");
    expected.push_back(row.second);
    EXPECT_EQ(c->Out().TakeAll(), expected);
    EXPECT_TRUE(c->Disconnected());
  }
}

// A session whose requests wait (its peer keeps its windows shut) raises them in turn once it
// reads the peer's grant, and no more of them once the session has ended (here the handler of
// the first one ends it, as another thread may): nothing is handed on to an ended session, and
// what still waits goes with the connection's buffers.
TEST(HTTP2Session, WaitingRequestsAreNotRaisedPastTheSessionsEndAndGoWithIt) {
  auto c = MakeShared<TMemoryConnection>();
  c->SetTransport(trpHTTP2);
  c->HTTP2MaxQueuedOutput = 2000;
  std::vector<Integer> raised;
  c->OnHTTP2Request = [&](TvrnWSConnection* aConnection, TStringList*, const TIdBytes&, Integer aStream, Integer,
                          TStream*) {
    raised.push_back(aStream);
    static_cast<TvrnWSConnection_Base_HTTP2*>(aConnection)
        ->DoSendHTTP2ResponseText(std::string(1200, 'r'), "text/plain", nullptr, aStream);
    if (raised.size() == 2) aConnection->Close(1000);
  };
  c->StartHTTP2Session();
  TIdBytes in = WireFrame(4, 0, 0, Hex("0004 00000000"));
  for (uint32_t id = 1; id < 8; id += 2) in = Cat({in, WireFrame(1, 0x05, id, cHeldGet)});
  c->In().Write(in);
  c->Pump();
  EXPECT_EQ(raised, std::vector<Integer>{1});
  EXPECT_EQ(c->HTTP2FrameRead()->HeldRequests(), 3u);
  c->In().Write(WireFrame(8, 0, 1, Hex("000004B0")));
  EXPECT_NO_THROW(c->Pump());
  EXPECT_TRUE(c->Disconnected());
  EXPECT_EQ(raised, (std::vector<Integer>{1, 3}));
  // The ended connection's buffers go, and with them the requests still waiting and their lists.
  EXPECT_EQ(c->HTTP2FrameRead()->HeldRequests(), 2u);
  EXPECT_GT(c->HTTP2FrameRead()->Streams()->HeaderBytes(), 0);
  c->ReleaseBuffers();
  EXPECT_EQ(c->HTTP2FrameRead()->HeldRequests(), 0u);
  EXPECT_EQ(c->HTTP2FrameRead()->Streams()->Count(), 0);
  EXPECT_EQ(c->HTTP2FrameRead()->Streams()->HeaderBytes(), 0);
}

}  // namespace
}  // namespace vrn::test
