// What a server was asked to send reaches the peer, on either engine (the run's own): HTTP/1
// replies of every size whole to curl, kept alive or not; a large message or reply followed by
// the server's own close (a WebSocket close, a 413) whole before the close; what one connection
// may hold waiting to be sent bounded for a peer that reads nothing; and a file from the
// document root read as the socket takes it, so a slow download of a large file costs the
// server no memory of its size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/process_status.h"
#include "common/run_program.h"
#include "common/temp_file.h"
#include "common/wait_until.h"
#include "common/ws_wire.h"
#include "server/ws_http_server.h"
#include "server_fixture.h"

namespace vrn::test {
namespace {

// The octet at aIndex of every body these tests send: a body cut, shifted or mixed up with
// another shows at once. Printable, so that a reply's text goes out as it is.
char DeliveryOctet(uint64_t aIndex) { return static_cast<char>('0' + (aIndex * 7 + aIndex / 4099) % 75); }

std::string DeliveryBody(size_t aSize) {
  std::string body(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) body[i] = DeliveryOctet(i);
  return body;
}

// Whether aText holds DeliveryBody from aFrom on.
bool IsDeliveryBody(const std::string& aText, uint64_t aFrom = 0) {
  for (size_t i = 0; i < aText.size(); ++i)
    if (aText[i] != DeliveryOctet(aFrom + i)) return false;
  return true;
}

// A WebSocket and HTTP server whose OnCommandGet answers "/<size>" with DeliveryBody(size).
struct TDeliveryServer : TWSHTTPServerFixture {
  TDeliveryServer() {
    Server->SetKeepAlive(true);
    Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->ContentText = DeliveryBody(static_cast<size_t>(StrToInt64Def(q->Document.substr(1), 0)));
      r->SetContentType("application/octet-stream");
    };
  }
};

// The process's resident memory (another file of the folder has a ResidentKiB of its own).
int64_t DeliveryResidentKiB() { return ProcessStatusValue("VmRSS"); }

// Whether resident memory tells what the process holds: the sanitizers keep freed memory (in
// quarantine) or shadow every byte, so there it says nothing of the server's queues.
#if defined(VRN_ASAN) || defined(VRN_TSAN)
constexpr bool cDeliveryMeasuresMemory = false;
#else
constexpr bool cDeliveryMeasuresMemory = true;
#endif

std::string ReadWhole(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Every reply whole, however it ends: kept alive (two in a row on one connection), closed after
// it at the peer's asking, and over HTTP/1.0; just past, well past and far past the 256 KiB a
// completion-port worker sends in one turn.
TEST(ReplyDelivery, CurlGetsEveryHTTP1ReplyWhole) {
  TDeliveryServer f;
  f.Start();
  // Where curl puts the replies.
  const TTempFile replies[] = {{"reply", 0, DeliveryOctet}, {"reply", 0, DeliveryOctet}};
  struct TMode {
    const char* Name;
    std::vector<std::string> Options;
    int Requests;
  };
  const TMode modes[] = {{"kept alive", {}, 2}, {"Connection: close", {"-H", "Connection: close"}, 1},
                         {"HTTP/1.0", {"--http1.0"}, 1}};
  for (const TMode& mode : modes) {
    for (size_t size : {size_t(256 * 1024 + 1), size_t(2) << 20, size_t(20) << 20}) {
      SCOPED_TRACE(std::string(mode.Name) + ", " + std::to_string(size) + " octets");
      std::vector<std::string> args = mode.Options;
      for (int i = 0; i < mode.Requests; ++i) {
        std::remove(replies[i].Path().c_str());
        args.insert(args.end(), {"-o", replies[i].Path(), f.Base + "/" + std::to_string(size)});
      }
      args.insert(args.end(), {"-w", "%{num_connects} "});
      int code = -1;
      const std::string connects = Curl(args, &code);
      EXPECT_EQ(code, 0) << connects;
      // Two replies on one connection when kept alive.
      EXPECT_EQ(connects, mode.Requests == 2 ? "1 0 " : "1 ");
      for (int i = 0; i < mode.Requests; ++i) {
        const std::string got = ReadWhole(replies[i].Path());
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(IsDeliveryBody(got));
      }
    }
  }
}

// A 2 MiB message written just before the server closes the connection: the peer, reading,
// gets all of it, then the close.
TEST(ReplyDelivery, AMessageBeforeTheServersCloseArrivesWhole) {
  TServerFixture f;
  const std::string big = DeliveryBody(size_t(2) << 20);
  f.Server->OnMessage = [&](TvrnWSConnection* c, const std::string& t) {
    if (t != "bye") return c->WriteData(t);
    c->WriteData(big);
    c->Disconnect();
  };
  f.Start();
  TRawPeer peer;
  ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
  ASSERT_TRUE(peer.Send(ClientFrame(1, "bye")));
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(ReadServerFrame(peer, op, payload, 20000)) << payload.size() << " " << int(op);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(payload.size(), big.size());
  EXPECT_TRUE(payload == big);
  // Then the close (a close frame, or the end).
  EXPECT_TRUE(peer.WaitClosed(20000));
}

// A large reply, then a request whose body is too large, sent by a peer that goes on sending
// that body while it reads: the reply whole, then the 413 that ends the connection.
TEST(ReplyDelivery, ARefusalAfterALargeReplyReachesAPeerStillSending) {
  TDeliveryServer f;
  f.Server->HTTPServer()->MaximumBodySize = 1000;
  f.Start();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  // The reply waits for the peer to read it: little of it fits in the peer's buffer. (The drain
  // after the refusal lasts a second, in which the peer reads what is buffered still.)
  int rcv = 128 * 1024;
  ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  const size_t size = size_t(1) << 20;
  const std::string requests = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                               "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
  ASSERT_TRUE(peer.Send(requests));
  // The body goes on while the replies are read, until the server ends the connection.
  std::atomic<bool> stop{false};
  // At a pace the server's drain of a refused body takes in (it reads for a while what the
  // peer still sends, then resets): the peer reads far quicker than that.
  std::thread sender([&] {
    const std::string chunk(16 * 1024, 'b');
    while (!stop.load()) {
      pollfd p{peer.Fd(), POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::send(peer.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string got;
  const uint64_t start = GetTickCount64();
  for (;;) {
    const std::string part = peer.Receive(1 << 20, 2000);
    got += part;
    if (got.find("HTTP/1.1 413", size) != std::string::npos && got.size() > size + 200) break;
    if (part.empty() && GetTickCount64() - start > 20000) break;
    if (part.empty() && got.find("HTTP/1.1 413") != std::string::npos) break;
  }
  stop = true;
  sender.join();
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  ASSERT_GE(got.size(), head + 4 + size);
  EXPECT_TRUE(IsDeliveryBody(got.substr(head + 4, size)));
  EXPECT_EQ(got.compare(head + 4 + size, 12, "HTTP/1.1 413"), 0) << got.substr(head + 4 + size, 100);
}

// A handler that writes 200 messages of 1 MiB to a peer that reads nothing: what the
// connection holds stays within its bound and the connection ends soon, with the reason in
// its error event where the bound ended it (where writes wait for the socket, the write
// time-out ends it).
TEST(ReplyDelivery, OutputForAPeerThatReadsNothingIsBounded) {
  constexpr Int64 bound = Int64(8) << 20;
  TServerFixture f;
  f.Server->Options()->MaxQueuedOutput = bound;
  f.Server->Options()->WriteTimeOut = 1500;
  std::atomic<int> written{0};
  std::atomic<bool> ended{false};
  f.Server->OnMessage = [&](TvrnWSConnection* c, const std::string& t) {
    if (t != "flood") return;
    const std::string message(size_t(1) << 20, 'm');
    for (int i = 0; i < 200; ++i) {
      c->WriteData(message);
      ++written;
    }
  };
  f.Server->OnDisconnect = [&](TvrnWSConnection*, Integer) { ended = true; };
  f.Start();
  const int64_t before = DeliveryResidentKiB();
  TRawPeer peer;
  ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
  int rcv = 64 * 1024;
  ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  ASSERT_TRUE(peer.Send(ClientFrame(1, "flood")));
  int64_t most = 0;
  const bool done = WaitUntil(
      [&] {
        most = std::max(most, DeliveryResidentKiB() - before);
        return ended.load();
      },
      20000);
  ASSERT_TRUE(done) << written.load() << " messages written";
  // Never all of them: the connection ended on the way.
  EXPECT_LT(written.load(), 200);
  // The bound, the socket's buffers and the server's own: far below the 200 MiB asked.
  if (cDeliveryMeasuresMemory) {
    EXPECT_LT(most, (bound >> 10) + 40 * 1024) << most << " KiB";
  }
  if (CompletionPortRun()) {
    EXPECT_TRUE(WaitUntil([&] { return f.Events.Errors().find("does not read") != std::string::npos; }))
        << f.Events.Errors();
    EXPECT_NE(f.Events.Errors().find("MaxQueuedOutput"), std::string::npos) << f.Events.Errors();
  }
  EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
}

// The echo of a 16 MiB message to a peer that reads it slowly, under the default bound: whole,
// and the connection goes on.
TEST(ReplyDelivery, ALargeEchoToASlowReaderGoesThroughTheDefaultBound) {
  TServerFixture f;
  f.Start();
  TRawPeer peer;
  ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
  const std::string big = DeliveryBody(size_t(16) << 20);
  std::thread sender([&] { peer.Send(ClientFrame(2, big)); });
  std::string head = peer.Receive(10, 30000);
  ASSERT_EQ(head.size(), 10u);
  std::string payload;
  while (payload.size() < big.size()) {
    // A slow reader: a piece at a time, with pauses the writer has to wait for.
    const std::string part = peer.Receive(std::min<size_t>(1 << 20, big.size() - payload.size()), 20000);
    if (part.empty()) break;
    payload += part;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.join();
  EXPECT_EQ(payload.size(), big.size());
  EXPECT_TRUE(payload == big);
  ASSERT_TRUE(peer.Send(ClientFrame(1, "still here")));
  uint8_t op = 0;
  std::string echo;
  ASSERT_TRUE(ReadServerFrame(peer, op, echo, 10000));
  EXPECT_EQ(echo, "still here");
  EXPECT_EQ(f.Events.Errors(), "");
}

// A message larger than the default bound echoed whole to a peer that reads it: with
// MaxMessageSize raised to 128 MiB the default bound follows it (a 100 MiB echo fits), and with a
// bound set below a message the single write of its echo, with nothing waiting before it, still
// goes. The connection goes on after it.
TEST(ReplyDelivery, AnEchoLargerThanTheDefaultBoundGoesToAReader) {
  struct TCase {
    const char* Name;
    Int64 MaxMessageSize;
    Int64 Bound;
    uint64_t Size;
  };
  const TCase cases[] = {
      {"MaxMessageSize 128 MiB, a 100 MiB message", Int64(128) << 20, 0, uint64_t(100) << 20},
      {"a bound of 8 MiB, a 16 MiB message", DefaultWSMaxMessageSize, Int64(8) << 20, uint64_t(16) << 20}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerFixture f;
    f.Server->Options()->MaxMessageSize = c.MaxMessageSize;
    f.Server->Options()->MaxQueuedOutput = c.Bound;
    f.Start();
    TRawPeer peer;
    ASSERT_NE(f.Upgrade(peer).find(" 101 "), std::string::npos);
    ASSERT_TRUE(SendMessageInPieces([&](const std::string& aPiece) { return peer.Send(aPiece); }, c.Size, DeliveryOctet));
    const int waitMs = static_cast<int>(30000 * cSlowBuildFactor);
    EXPECT_EQ(ReceiveMessageInPieces([&](size_t aCount) { return peer.Receive(aCount, waitMs); }, DeliveryOctet), c.Size);
    ASSERT_TRUE(peer.Send(ClientFrame(1, "still here")));
    uint8_t op = 0;
    std::string echo;
    ASSERT_TRUE(ReadServerFrame(peer, op, echo, 10000));
    EXPECT_EQ(echo, "still here");
    EXPECT_EQ(f.Events.Errors(), "");
  }
}

// A slow download of a file far larger than the connection's bound: whole, its first bytes
// there before the server could have read the file, and the server's memory never near the
// file's size.
TEST(ReplyDelivery, ASlowDownloadOfALargeFileIsReadAsTheSocketTakesIt) {
  constexpr uint64_t fileSize = uint64_t(96) << 20;
  constexpr Int64 bound = Int64(4) << 20;
  const TTempFile file("download", fileSize, DeliveryOctet);
  const size_t slash = file.Path().rfind('/');
  TDeliveryServer f;
  f.Server->SetDocumentRoot(file.Path().substr(0, slash));
  f.Server->OnCommandGet = nullptr;
  f.Server->Options()->MaxQueuedOutput = bound;
  f.Start();
  const int64_t before = DeliveryResidentKiB();
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(f.Port));
  int rcv = 128 * 1024;
  ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  ASSERT_TRUE(peer.Send("GET " + file.Path().substr(slash) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = TServerFixture::ReadHead(peer, 30000);
  ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
  ASSERT_NE(head.find("Content-Length: " + std::to_string(fileSize)), std::string::npos) << head;
  // When the head came the server held nothing like the file: it had not read it whole.
  const int64_t atFirst = DeliveryResidentKiB() - before;
  if (cDeliveryMeasuresMemory) {
    EXPECT_LT(atFirst, 40 * 1024) << atFirst << " KiB";
  }
  uint64_t received = 0;
  int64_t most = atFirst;
  bool whole = true;
  while (received < fileSize) {
    const std::string part = peer.Receive(std::min<uint64_t>(256 * 1024, fileSize - received), 20000);
    if (part.empty()) break;
    whole = whole && IsDeliveryBody(part, received);
    received += part.size();
    // A reader slower than the server: the socket stays full, and the server has to wait.
    if ((received & 0xFFFFF) < part.size()) {
      most = std::max(most, DeliveryResidentKiB() - before);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(received, fileSize);
  EXPECT_TRUE(whole);
  if (cDeliveryMeasuresMemory) {
    EXPECT_LT(most, (bound >> 10) + 40 * 1024) << most << " KiB";
  }
}

}  // namespace vrn::test
