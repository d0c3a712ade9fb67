// The client side of server push at the frame level, the encoder's table upkeep and the
// header values derived from a block, and what a reader answers to frames on streams that are
// idle, skipped or closed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/http2/hpack.h"
#include "engine/http2/http2_frame.h"

namespace vrn::test {
namespace {

// What one side writes, fed to the other.
struct TWire {
  TIdBytes Bytes;
  TvrnHTTP2WriteBytesEvent Event() {
    return [this](TObject*, const TIdBytes& b) { Bytes.insert(Bytes.end(), b.begin(), b.end()); };
  }
  TIdBytes Take() {
    TIdBytes out;
    out.swap(Bytes);
    return out;
  }
};

// A server writer answering stream 1 of a client and promising aLinks with it; a client reader
// (push enabled) that opened stream 1.
struct TPushFixture {
  TPushFixture() {
    Writer.OnWriteBytes = Wire.Event();
    // The server hands out promised streams as its reader's counter does: 2, 4, 6...
    Writer.Frame_PushPromise()->OnRequestPromisedStreamId = [this](TObject*, Integer& aId) {
      aId = Promised.GetNewIdentifier();
    };
    Reader.EnablePush = true;
    Reader.OpenLocalStream(1);
    Reader.OnReadFramePushPromise = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
      auto* p = static_cast<TvrnHTTP2_Frame_PushPromise*>(f);
      PromiseOrder.push_back(std::to_string(p->PromisedStreamid()) + " " + p->URL());
    };
    Reader.OnReadStreamResponse = [this](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
      const TIdBytes& body = s->Frame_Data->Data();
      Responses.push_back(std::to_string(s->StreamIdentifier) + " " + std::string(body.begin(), body.end()));
    };
  }
  void Headers(Integer aStream, const std::string& aStatus, bool aEndStream) {
    TvrnHTTP2_Frame_Headers* h = Writer.Frame_Headers();
    h->Clear();
    h->ClearFlags();
    h->EndHeaders = true;
    h->EndStream = aEndStream;
    h->Headers()->Add(":status: " + aStatus);
    h->StreamIdentifier = aStream;
    h->WriteBytes();
  }
  Integer Promise(const std::string& aPath) {
    TvrnHTTP2_Frame_PushPromise* p = Writer.Frame_PushPromise();
    p->Clear();
    p->EndHeaders = true;
    for (const std::string& line : std::vector<std::string>{":method: GET", ":scheme: https", ":authority: h", ":path: " + aPath})
      p->Headers()->Add(line);
    p->StreamIdentifier = 1;
    p->WriteBytes();
    return p->PromisedStreamid();
  }
  // A DATA frame with END_STREAM (not flow-controlled, so written directly).
  void Body(Integer aStream, const std::string& aText) {
    TIdBytes frame = {0, 0, Byte(aText.size()), 0, 1, 0, 0, 0, Byte(aStream)};
    frame.insert(frame.end(), aText.begin(), aText.end());
    Wire.Bytes.insert(Wire.Bytes.end(), frame.begin(), frame.end());
  }

  TWire Wire;
  TvrnHTTP2_Frame Writer{h2frServerWrite};
  TvrnHTTP2_StreamIdentifierCounter Promised{h2frServerRead};
  TvrnHTTP2_Frame Reader{h2frClientRead};
  std::vector<std::string> PromiseOrder;
  std::vector<std::string> Responses;
};

// Two promises with a response are taken in order, streams 2 then 4, and each pushed stream's
// own response comes through.
TEST(HTTP2Push, PromisesAreAcceptedInOrderWhenPushIsEnabled) {
  TPushFixture fx;
  fx.Headers(1, "200", false);
  EXPECT_EQ(fx.Promise("/a.css"), 2);
  EXPECT_EQ(fx.Promise("/b.js"), 4);
  fx.Body(1, "page");
  fx.Headers(2, "200", false);
  fx.Body(2, "css");
  fx.Headers(4, "200", false);
  fx.Body(4, "js");
  fx.Reader.ReadBytes(fx.Wire.Take());
  EXPECT_EQ(fx.PromiseOrder, (std::vector<std::string>{"2 /a.css", "4 /b.js"}));
  EXPECT_EQ(fx.Responses, (std::vector<std::string>{"1 page", "2 css", "4 js"}));
  // The pushed streams are done on both sides (our own request stream stays ours to end).
  EXPECT_EQ(fx.Reader.Streams()->GetStream(2), nullptr);
  EXPECT_EQ(fx.Reader.Streams()->GetStream(4), nullptr);
}

// What a promise may not be: PROTOCOL_ERROR for the connection.
TEST(HTTP2Push, PromisesThatMayNotBeAreProtocolErrors) {
  struct TCase {
    const char* Name;
    std::function<void(TPushFixture&)> Act;
  } cases[] = {
      {"push not enabled", [](TPushFixture& f) { f.Reader.EnablePush = false; f.Promise("/a"); }},
      {"a promise going backwards",
       [](TPushFixture& f) {
         auto next = std::make_shared<Integer>(4);
         f.Writer.Frame_PushPromise()->OnRequestPromisedStreamId = [next](TObject*, Integer& aId) {
           aId = *next;
           *next -= 2;
         };
         f.Promise("/a");
         f.Promise("/b");
       }},
      {"an odd promised stream",
       [](TPushFixture& f) {
         f.Writer.Frame_PushPromise()->OnRequestPromisedStreamId = [](TObject*, Integer& aId) { aId = 3; };
         f.Promise("/a");
       }},
      {"on a stream the client never opened",
       [](TPushFixture& f) {
         f.Promise("/a");
         f.Wire.Bytes[8] = 5;  // the PUSH_PROMISE's own stream
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPushFixture fx;
    c.Act(fx);
    try {
      fx.Reader.ReadBytes(fx.Wire.Take());
      ADD_FAILURE() << "accepted";
    } catch (const TvrnHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erPROTOCOL_ERROR) << e.Message();
      EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
    }
  }
  // A server never takes one.
  TPushFixture fx;
  fx.Promise("/a");
  TvrnHTTP2_Frame server(h2frServerRead);
  server.EnablePush = true;
  EXPECT_THROW(server.ReadBytes(fx.Wire.Take()), TvrnHTTP2Exception);
}

// The encoder's table: once more than nine tenths of it is used it is cut to half, and the
// next block says so first; a decoder that reads every block keeps up.
TEST(HTTP2Frames, TheEncodersTableShrinksBeforeItFillsAndTheDecoderFollows) {
  TWire wire;
  TvrnHTTP2_Frame writer(h2frServerWrite);
  writer.OnWriteBytes = wire.Event();
  TvrnHTTP2_Frame reader(h2frClientRead);
  reader.OpenLocalStream(1);
  std::vector<std::string> seen;
  reader.OnReadFrameHeaders = [&](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
    seen.push_back(static_cast<TvrnHTTP2_Frame_Headers*>(f)->HeaderValue("x-entry"));
  };
  TvrnHTTP2_HPACK* hpack = writer.HPACK();
  int blocks = 0;
  bool shrunk = false;
  for (Integer stream = 1; stream < 200 && !shrunk; stream += 2) {
    if (stream > 1) reader.OpenLocalStream(stream);
    const Int64 usedBefore = hpack->DynamicTableUsedSize();
    TvrnHTTP2_Frame_Headers* h = writer.Frame_Headers();
    h->Clear();
    h->ClearFlags();
    h->EndHeaders = true;
    h->EndStream = true;
    h->Headers()->Add(":status: 200");
    h->Headers()->Add("x-entry: value number " + std::to_string(stream) + std::string(60, 'v'));
    h->StreamIdentifier = stream;
    h->WriteBytes();
    ++blocks;
    const TIdBytes bytes = wire.Take();
    if (usedBefore > 4096 * 9 / 10) {
      shrunk = true;
      EXPECT_EQ(hpack->DynamicTableSize(), 2048);
      // The block begins with the size update to 2048: 001 11111 then 2048 - 31.
      EXPECT_EQ(bytes[9] & 0xE0, 0x20);
      EXPECT_EQ(bytes[9] & 0x1F, 0x1F);
    }
    reader.ReadBytes(bytes);
  }
  EXPECT_TRUE(shrunk);
  ASSERT_EQ(seen.size(), static_cast<size_t>(blocks));
  EXPECT_EQ(seen.back(), "value number " + std::to_string(2 * blocks - 1) + std::string(60, 'v'));
}

TEST(HTTP2Frames, HeaderValuesDerivedFromTheBlock) {
  TvrnHTTP2_Frame reader(h2frClientRead);
  TvrnHTTP2_Frame_Headers* h = reader.Frame_Headers();
  struct TCase {
    std::string ContentType, Charset;
  } cases[] = {{"text/html; charset=utf-8", "utf-8"},
               {"text/plain;charset=\"ISO-8859-1\"", "ISO-8859-1"},
               {"application/json", ""},
               {"", ""}};
  for (const TCase& c : cases) {
    h->Clear();
    h->Headers()->Add(":status=404");
    if (!c.ContentType.empty()) h->Headers()->Add("content-type=" + c.ContentType);
    EXPECT_EQ(h->Charset(), c.Charset) << c.ContentType;
    EXPECT_EQ(h->ContentType(), c.ContentType);
    EXPECT_EQ(h->Status(), 404);
  }
}

}  // namespace
}  // namespace vrn::test
