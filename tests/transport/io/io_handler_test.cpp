// The blocking I/O handler over a loopback connection: a TIdIOHandlerStack under test talks to
// a raw socket handle that plays the peer. Lines and their limits, time-outs, the peer's close
// and what stays readable after it, write buffering, streams with their byte counts, characters,
// captures, the liveness check from another thread, a send to a reset peer, and a close from
// another thread while a read waits.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "common/wait_until.h"
#include "rtl/strings.h"
#include "transport/io/io_handler_socket.h"
#include "transport/loopback_fixture.h"

using namespace vrn;

namespace {

using IOHandlerTest = vrn::test::LoopbackTest;

TEST_F(IOHandlerTest, ReadLnStripsLFAndCRLFOnly) {
  struct {
    const char* Wire;
    const char* Terminator;
    const char* Line;
  } cases[] = {{"abc\r\n", "", "abc"},         {"abc\n", "", "abc"},       {"abc\r\r\n", "", "abc\r"},
               {"abc\r\r\n", "\r\n", "abc\r"}, {"x\r\ny", "\r\n", "x"},    {"a;b;", ";", "a"},
               {"\n", "", ""}};
  for (const auto& c : cases) {
    PeerSend(c.Wire);
    EXPECT_EQ(Client->ReadLn(c.Terminator), c.Line) << c.Wire;
    Client->InputBuffer()->Clear();
  }
  // A terminator split across two segments is still found.
  PeerSend("one\r");
  ASSERT_TRUE(Client->CheckForDataOnSource(2000));
  PeerSend("\ntwo\n");
  EXPECT_EQ(Client->ReadLn("\r\n"), "one");
  EXPECT_EQ(Client->ReadLn(), "two");
}

TEST_F(IOHandlerTest, MaxLineLengthRaisesOrSplits) {
  const std::string limit(16384, 'a');
  PeerSend(limit + "\n");
  EXPECT_EQ(Client->ReadLn(), limit);

  PeerSend(limit + "b\n");
  EXPECT_RAISES(Client->ReadLn(), EIdReadLnMaxLineLengthExceeded, "Max line length exceeded.");
  Client->InputBuffer()->Clear();

  Client->SetMaxLineAction(maSplit);
  PeerSend(limit + "b\n");
  bool split = false;
  EXPECT_EQ(Client->ReadLnSplit(split), limit);
  EXPECT_TRUE(split);
  EXPECT_EQ(Client->ReadLnSplit(split), "b");
  EXPECT_FALSE(split);

  // Without any line end the error comes as soon as more than the limit is buffered.
  Client->SetMaxLineAction(maException);
  PeerSend(std::string(20000, 'z'));
  EXPECT_THROW(Client->ReadLn(), EIdReadLnMaxLineLengthExceeded);
}

TEST_F(IOHandlerTest, ReadTimeouts) {
  Client->SetReadTimeout(50);
  EXPECT_EQ(Client->ReadLn(), "");
  EXPECT_TRUE(Client->ReadLnTimedout());
  EXPECT_RAISES(Client->ReadLnWait(), EIdReadTimeout, "Read timed out.");
  TIdBytes buf;
  EXPECT_THROW(Client->ReadBytes(buf, 1), EIdReadTimeout);
  EXPECT_FALSE(Client->CheckForDataOnSource(0));

  // 0 and -1 both wait without limit: data sent later still arrives.
  for (Integer timeout : {0, -1}) {
    Client->SetReadTimeout(timeout);
    const long reader = vrn::test::CurrentTid();
    std::thread late([this, reader] {
      // Only once the read waits on the socket is the data "late".
      EXPECT_TRUE(vrn::test::WaitUntilParked(reader, vrn::test::SocketWaits()));
      PeerSend("late\n");
    });
    EXPECT_EQ(Client->ReadLn(), "late");
    EXPECT_FALSE(Client->ReadLnTimedout());
    late.join();
  }
}

TEST_F(IOHandlerTest, PeerCloseIsGracefulOnlyOnceTheInputIsConsumed) {
  PeerSend("abc");
  PeerClose();
  TIdBytes buf;
  EXPECT_RAISES(Client->ReadBytes(buf, 4), EIdConnClosedGracefully, "Connection Closed Gracefully.");
  EXPECT_EQ(Client->InputBuffer()->Size(), 3);
  EXPECT_TRUE(Client->Connected());  // unread input keeps it connected
  Client->ReadBytes(buf, -1);
  EXPECT_EQ(buf, (TIdBytes{'a', 'b', 'c'}));
  EXPECT_FALSE(Client->Connected());
  EXPECT_THROW(Client->ReadLn(), EIdConnClosedGracefully);
  EXPECT_EQ(std::count(Statuses.begin(), Statuses.end(), hsDisconnected), 1);
}

TEST_F(IOHandlerTest, PeerCloseWithALineLeftIsReadFirst) {
  PeerSend("last line\n");
  PeerClose();
  EXPECT_EQ(Client->ReadLn(), "last line");
  EXPECT_THROW(Client->ReadLn(), EIdConnClosedGracefully);
  EXPECT_FALSE(Client->CheckForDataOnSource(0));  // never raises for a close
}

// CheckForDataOnSource reads without probing first: a peer that reset the connection is a
// close there too, never an exception.
TEST_F(IOHandlerTest, CheckForDataOnSourceTakesAResetForAClose) {
  Peer->SetLingerState(0);  // the peer's close resets the connection
  Peer->CloseSocket();
  GStackInstance->SetLingerState(-1);
  EXPECT_FALSE(Client->CheckForDataOnSource(1000));
  EXPECT_FALSE(Client->Connected());
  EXPECT_FALSE(Client->CheckForDataOnSource(0));
}

TEST_F(IOHandlerTest, ConnectedFromAnotherThreadTakesNoInput) {
  PeerSend("hello\n");
  std::thread other([this] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(Client->Connected());
  });
  other.join();
  EXPECT_EQ(Client->InputBuffer()->Size(), 0);  // the bytes are still the reader's to take
  EXPECT_EQ(Client->ReadLn(), "hello");

  // A reader and a liveness checker at once: every line arrives whole and in order.
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::thread checker([&] {
    while (!done) Client->Connected();
  });
  std::thread writer([this] {
    std::string batch;
    for (int i = 0; i < kLines; ++i) batch += "line " + IntToStr(i) + "\n";
    PeerSend(batch);
  });
  for (int i = 0; i < kLines; ++i) {
    std::string line = Client->ReadLn();
    if (line != "line " + IntToStr(i)) {
      ADD_FAILURE() << "line " << i << " read as \"" << line << "\"";
      break;
    }
  }
  done = true;
  checker.join();
  writer.join();

  // The peer's end with data still unread: connected until it is consumed.
  PeerSend("tail\n");
  PeerClose();
  ASSERT_TRUE(vrn::test::WaitForPeerClose(static_cast<int>(Client->Binding()->Handle())));
  std::thread later([this] { EXPECT_TRUE(Client->Connected()); });
  later.join();
  EXPECT_EQ(Client->ReadLn(), "tail");
  EXPECT_FALSE(Client->Connected());
}

TEST_F(IOHandlerTest, WriteBuffering) {
  Client->WriteBufferOpen();
  Client->Write("abc");
  Client->WriteLn("def");
  EXPECT_EQ(PeerReceive(50), "");
  Client->WriteBufferFlush();
  EXPECT_EQ(PeerReceive(), "abcdef\r\n");
  Client->Write("ghi");
  Client->WriteBufferClose();
  EXPECT_FALSE(Client->WriteBufferingActive());
  EXPECT_EQ(PeerReceive(), "ghi");

  Client->WriteBufferOpen();
  Client->Write("dropped");
  Client->WriteBufferCancel();
  Client->Write("direct");
  EXPECT_EQ(PeerReceive(), "direct");

  Client->WriteBufferOpen(100);
  Client->Write(TIdBytes(250, 'x'));
  EXPECT_EQ(PeerReceive().size(), 200u);
  EXPECT_EQ(Client->WriteBufferThreshold(), 100);
  Client->WriteBufferClose();
  EXPECT_EQ(PeerReceive().size(), 50u);
}

TEST_F(IOHandlerTest, TextAndNumberWrites) {
  Client->Write("");
  Client->WriteLn();
  Client->WriteLnRFC(".x");
  Client->WriteLnRFC("y");
  Client->Write(Word(0x0102));
  Client->Write(Integer(0x03040506));
  Client->Write(Word(0x0708), false);
  EXPECT_EQ(PeerReceive(), std::string("\r\n..x\r\ny\r\n\x01\x02\x03\x04\x05\x06\x08\x07", 18));

  PeerSend(std::string("\x01\x02\x00\x00\x00\x2A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 14));
  EXPECT_EQ(Client->ReadUInt16(), 0x0102);
  EXPECT_EQ(Client->ReadInt32(), 42);
  EXPECT_EQ(Client->ReadInt64(), -2);

  TStringList lines;
  lines.Add("one");
  lines.Add("two");
  Client->Write(&lines, true);
  EXPECT_EQ(PeerReceive(), std::string("\0\0\0\x02one\r\ntwo\r\n", 14));
}

TEST_F(IOHandlerTest, StreamsWithAndWithoutByteCounts) {
  TStringStream source("0123456789");
  source.SetPosition(4);
  Client->Write(&source, -1, false);  // from the position
  EXPECT_EQ(PeerReceive(), "456789");
  Client->Write(&source, 0, true);  // rewinds, count first
  EXPECT_EQ(PeerReceive(), std::string("\0\0\0\x0A", 4) + "0123456789");
  Client->SetLargeStream(true);
  source.SetPosition(0);
  Client->Write(&source, 3, true);
  EXPECT_EQ(PeerReceive(), std::string("\0\0\0\0\0\0\0\x03", 8) + "012");

  Client->SetLargeStream(false);
  PeerSend(std::string("\0\0\0\x05", 4) + "hello" + "rest");
  TMemoryStream in;
  Client->ReadStream(&in, -1, false);
  EXPECT_EQ(in.Size(), 5);
  in.Clear();
  Client->ReadStream(&in, 2);
  EXPECT_EQ(in.Size(), 2);
  EXPECT_EQ(Client->ReadString(2), "st");

  // Until the peer closes.
  PeerSend("to the end");
  PeerClose();
  TStringStream all;
  Client->ReadStream(&all, -1, true);
  EXPECT_EQ(all.DataString(), "to the end");
}

// A count announced by the peer is not trusted with memory: the stream only ever holds what
// arrived.
TEST_F(IOHandlerTest, ReadStreamDoesNotPresizeToAnAnnouncedCount) {
  Client->SetLargeStream(true);
  PeerSend(std::string("\0\0\x01\0\0\0\0\0", 8) + "ten bytes!");  // announces 2^40 bytes
  PeerClose();
  TMemoryStream in;
  EXPECT_THROW(Client->ReadStream(&in, -1, false), EIdConnClosedGracefully);
  EXPECT_EQ(in.Size(), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.Memory()), 10), "ten bytes!");
}

TEST_F(IOHandlerTest, ReadCharDecodesOneCharacterOrRaises) {
  PeerSend("\xC3\xA9z");
  EXPECT_EQ(Client->ReadChar(SharedUTF8Encoding()), u'\u00E9');
  EXPECT_EQ(Client->ReadChar(), u'z');
  // Bytes the peer chose that are no character raise; the process goes on.
  PeerSend(TIdBytes(16, 0xFF));
  EXPECT_THROW(Client->ReadChar(SharedUTF8Encoding()), EIdException);
}

TEST_F(IOHandlerTest, CaptureWithDotTransparencyAndLineLimit) {
  PeerSend("a\r\n..b\r\n.\r\n");
  TStringList lines;
  Integer count = 0;
  Client->Capture(&lines, count);
  EXPECT_EQ(lines.Text(), "a\r\n.b\r\n");
  EXPECT_EQ(count, 2);

  Client->SetMaxCapturedLines(2);
  PeerSend("1\n2\n3\n4\n.\n");
  lines.Clear();
  EXPECT_RAISES(Client->Capture(&lines), EIdMaxCaptureLineExceeded, "Maximum number of line allowed exceeded");
  EXPECT_EQ(lines.Count(), 3);
  Client->InputBuffer()->Clear();

  PeerSend("x\n\ny\n");
  TStringStream out;
  Client->Capture(&out, "", false);  // an empty delimiter stops at the first empty line
  EXPECT_EQ(out.DataString(), "x\r\n");
}

TEST_F(IOHandlerTest, CaptureCutByTheReadTimeoutRaisesInsteadOfEnding) {
  Client->SetReadTimeout(50);
  PeerSend("Host: a\r\nX-Half: b");  // no empty line: the block is not complete
  TStringList lines;
  EXPECT_THROW(Client->Capture(&lines, "", false), EIdReadTimeout);
  EXPECT_EQ(lines.Text(), "Host: a\r\n");
}

TEST_F(IOHandlerTest, WaitForDiscardAndAllData) {
  PeerSend("head:body");
  EXPECT_EQ(Client->WaitFor(":"), "head");
  EXPECT_EQ(Client->ReadString(4), "body");
  PeerSend("abcXYZdef");
  EXPECT_EQ(Client->WaitFor("XYZ", false, true), "abcXYZ");
  EXPECT_EQ(Client->ReadString(3), "XYZ");
  Client->Discard(2);
  EXPECT_EQ(Client->ReadString(1), "f");
  PeerSend("everything");
  PeerClose();
  EXPECT_EQ(Client->AllData(), "everything");
}

TEST_F(IOHandlerTest, SendToAResetPeerClosesTheHandlerBeforeRaising) {
  Peer->SetLingerState(0);  // the peer's close resets the connection
  Peer->CloseSocket();
  GStackInstance->SetLingerState(-1);
  Integer code = 0;
  for (int i = 0; i < 100 && code == 0; ++i) {
    try {
      Client->Write(std::string(1000, 'x'));
      Sleep(10);
    } catch (const EIdSocketError& e) {
      code = e.LastError();
    }
  }
  EXPECT_TRUE(code == WSAECONNRESET || code == WSAECONNABORTED) << code;
  EXPECT_FALSE(Client->Opened());
  EXPECT_TRUE(Client->ClosedGracefully());
  EXPECT_FALSE(Client->BindingAllocated());
  EXPECT_THROW(Client->Write("more"), EIdConnClosedGracefully);
}

// A read waiting on the socket ends when another thread closes the handler.
TEST_F(IOHandlerTest, CloseFromAnotherThreadEndsAWaitingRead) {
  Client->SetReadTimeout(-1);
  std::atomic<bool> ended{false};
  std::atomic<long> tid{0};
  std::thread reader([&] {
    tid = vrn::test::CurrentTid();
    try {
      Client->ReadLn();
    } catch (const EIdException&) {
      // the close ends the read with an error: that is the point
    }
    ended = true;
  });
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::SocketWaits()));
  Client->Close();
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(Client->Connected());
}

// The reader may notice the peer's close just after the last bytes of a write left: that write
// still succeeded; only the next one fails.
struct TCloseSeenAfterSend : TIdIOHandlerStack {
  using TIdIOHandlerStack::TIdIOHandlerStack;
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override {
    Integer sent = TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
    SetClosedGracefully(true);
    return sent;
  }
};

TEST_F(IOHandlerTest, CloseSeenAfterTheLastBytesLeftDoesNotFailTheWrite) {
  TOwned<TCloseSeenAfterSend> writer(Make<TCloseSeenAfterSend>(nullptr));
  writer->SetHost("127.0.0.1");
  writer->SetPort(Listener->Port());
  writer->Open();
  vrn::test::THandle peer(Make<TIdSocketHandle>(nullptr));
  ASSERT_TRUE(peer->Accept(Listener->Handle()));
  EXPECT_NO_THROW(writer->Write(std::string("hello")));
  TIdBytes buf(16);
  ASSERT_TRUE(peer->Readable(5000));
  EXPECT_EQ(peer->Receive(buf), 5);
  EXPECT_THROW(writer->Write(std::string("again")), EIdConnClosedGracefully);
}

}  // namespace
