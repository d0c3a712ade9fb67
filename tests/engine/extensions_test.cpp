// Negotiation of the compression extensions and the per-connection compression the frame reader
// and writer use: offers and answers, refused values, copies, RSV1 handling, fragmented
// messages, limits and errors.
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <functional>

#include "compression_fixtures.h"
#include "engine/extensions.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Name, colon and one blank, as WriteHeader puts them before a value. HeaderValue checks and
// strips this text and ClientOffers compares whole lines with it, so a change of spacing in the
// written header breaks both.
const std::string cPrefix = "Sec-WebSocket-Extensions: ";

// Enabling only permits an extension: Active stays false until DecodeExtensions accepts one. An
// object fresh from here therefore passes messages through unchanged.
TOwned<TvrnWSExtensions> MakeExtensions(TwsApplicationMode aMode, bool aPerMessage,
                                        bool aDeflateFrame) {
  auto e = MakeOwned<TvrnWSExtensions>();
  e->SetMode(aMode);
  e->PerMessage_Deflate()->SetEnabled(aPerMessage);
  e->DeflateFrame()->SetEnabled(aDeflateFrame);
  return e;
}

// What comes out depends on the mode. A client writes a line for each extension it has enabled,
// while a server writes only what it accepted, so a server has to decode the offer before this is
// called.
std::vector<std::string> HeaderLines(TvrnWSExtensions& e) {
  TStringList lines;
  e.WriteHeader(&lines);
  return lines.ToStringArray();
}

// The header values joined as one Sec-WebSocket-Extensions value.
std::string HeaderValue(TvrnWSExtensions& e) {
  std::string value;
  for (const std::string& line : HeaderLines(e)) {
    // With position 0, rfind can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(line.rfind(cPrefix, 0), 0u) << line;
    // Header lines of the same name mean the same as one line with the values joined by commas. A
    // client that offers both extensions gives "permessage-deflate; client_max_window_bits,
    // x-webkit-deflate-frame", which DecodeExtensions takes as one list.
    value += (value.empty() ? "" : ", ") + line.substr(cPrefix.size());
  }
  return value;
}

// A client and a server that went through the opening handshake.
struct TPeers {
  // Both sides start with permessage-deflate as the only enabled extension. Tests change the
  // settings before they call Handshake, because the offer and the answer are written from them
  // there.
  TOwned<TvrnWSExtensions> Client = MakeExtensions(appClient, true, false);
  TOwned<TvrnWSExtensions> Server = MakeExtensions(appServer, true, false);

  // The order matters: the server has no answer to write until it has decoded the client's offer,
  // and the client becomes active only by decoding that answer.
  void Handshake() {
    Server->DecodeExtensions(HeaderValue(*Client));
    Client->DecodeExtensions(HeaderValue(*Server));
  }
};

// One unfragmented data message from one side to the other, as the writer and reader pass it.
TBytes Transfer(TvrnWSExtensions& aFrom, TvrnWSExtensions& aTo, const TBytes& aMessage,
                TBytes* aPayload = nullptr) {
  // One stream serves as input and output on both sides: WriteStream replaces the message by its
  // payload, and ReadStream replaces the payload by the message.
  TBytesStream stream(aMessage);
  aFrom.WriteStream(stream);
  EXPECT_EQ(stream.Position(), 0);
  // The payload has to be copied here, since ReadStream overwrites it in the same stream.
  if (aPayload) *aPayload = stream.Bytes();
  Byte first = 0x82;  // FIN, binary
  // EncodeHeader changes the byte in place, from 0x82 to 0xC2 when the message goes compressed.
  // DecodeHeader must see that byte before ReadStream runs, because RSV1 decides whether the
  // payload is inflated at all.
  aFrom.EncodeHeader(first);
  aTo.DecodeHeader(first);
  aTo.ReadStream(stream);
  return stream.Bytes();
}

}  // namespace

// A window parameter offered with a value comes back with that value, a bare one comes back as 15,
// and one the offer does not name stays out of the answer and keeps its default. Unknown
// parameters are skipped and the extension name is matched without regard to case.
TEST(Extensions, ServerAnswersOffers) {
  struct {
    const char* Offer;
    bool PerMessage, DeflateFrame;       // enabled on the server
    // No row sets both: with both extensions enabled and offered, permessage-deflate wins in
    // either order.
    bool PerMessageActive, DeflateFrameActive;
    // Compared as exact text, so spacing and order count: the blank after a semicolon in the offer
    // is gone in the answer.
    const char* Answer;                  // joined answer value, empty for none
    int ClientBits, ServerBits;
    bool ClientNoTakeover, ServerNoTakeover;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits", true, false, true, false,
       "permessage-deflate;client_max_window_bits=15", 15, 15, false, false},
      {"permessage-deflate; client_max_window_bits=10", true, false, true, false,
       "permessage-deflate;client_max_window_bits=10", 10, 15, false, false},
      {"permessage-deflate; server_max_window_bits=10", true, false, true, false,
       "permessage-deflate;server_max_window_bits=10", 15, 10, false, false},
      {"permessage-deflate;server_max_window_bits", true, false, true, false,
       "permessage-deflate;server_max_window_bits=15", 15, 15, false, false},
      {"permessage-deflate; client_max_window_bits=8; server_max_window_bits=8", true, false, true,
       false, "permessage-deflate;client_max_window_bits=8;server_max_window_bits=8", 8, 8, false,
       false},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", true, false,
       true, false, "permessage-deflate;server_no_context_takeover;client_no_context_takeover", 15,
       15, true, true},
      {"permessage-deflate", true, false, true, false, "permessage-deflate", 15, 15, false, false},
      {"PerMessage-Deflate; x_unknown=1", true, false, true, false, "permessage-deflate", 15, 15,
       false, false},
      // The first acceptable offer wins; later ones are not looked at.
      {"permessage-deflate; client_max_window_bits=9, permessage-deflate", true, false, true, false,
       "permessage-deflate;client_max_window_bits=9", 9, 15, false, false},
      {"x-webkit-deflate-frame", true, true, false, true, "x-webkit-deflate-frame", 15, 15, false,
       false},
      {"permessage-deflate, x-webkit-deflate-frame", true, true, true, false, "permessage-deflate",
       15, 15, false, false},
      // deflate-frame first must not leave both active: each message would be compressed twice.
      {"x-webkit-deflate-frame, permessage-deflate", true, true, true, false, "permessage-deflate",
       15, 15, false, false},
      // deflate-frame keeps the result of the last item looked at.
      {"x-webkit-deflate-frame, foo", false, true, false, false, "", 15, 15, false, false},
      {"permessage-deflate", false, true, false, false, "", 15, 15, false, false},
      {"permessage-deflate, x-webkit-deflate-frame", false, false, false, false, "", 15, 15, false,
       false},
      {"", true, true, false, false, "", 15, 15, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Offer);
    // Each row needs its own server, because DecodeExtensions leaves its result and the window
    // sizes in the object.
    auto server = MakeExtensions(appServer, c.PerMessage, c.DeflateFrame);
    server->DecodeExtensions(c.Offer);
    auto* pmd = server->PerMessage_Deflate();
    EXPECT_EQ(pmd->Active(), c.PerMessageActive);
    EXPECT_EQ(server->DeflateFrame()->Active(), c.DeflateFrameActive);
    EXPECT_EQ(server->ExtensionNegotiated(), c.PerMessageActive || c.DeflateFrameActive);
    EXPECT_EQ(server->Compression(), server->ExtensionNegotiated());
    // Tells the two kinds of compression apart: it holds for deflate-frame, where each frame is
    // compressed by itself, and not for permessage-deflate, although Compression is true for both.
    EXPECT_EQ(server->PerFrameCompression(), c.DeflateFrameActive);
    EXPECT_EQ(HeaderValue(*server), c.Answer);
    EXPECT_EQ(pmd->ClientMaxWindowBits(), c.ClientBits);
    EXPECT_EQ(pmd->ServerMaxWindowBits(), c.ServerBits);
    EXPECT_EQ(pmd->ClientNoContextTakeOver(), c.ClientNoTakeover);
    EXPECT_EQ(pmd->ServerNoContextTakeOver(), c.ServerNoTakeover);
    // The list holds the bare names of the accepted extensions, without parameters, and stays
    // empty when nothing was accepted.
    std::vector<std::string> tokens = server->List()->ToStringArray();
    std::vector<std::string> expected;
    if (c.PerMessageActive) expected.push_back("permessage-deflate");
    if (c.DeflateFrameActive) expected.push_back("x-webkit-deflate-frame");
    EXPECT_EQ(tokens, expected);
  }
}

// Windows run from 8 to 15 bits. A number outside that range raises a plain Exception that quotes
// it, while text that is no number raises EConvertError; either way the offer is refused rather
// than answered without the parameter.
TEST(Extensions, InvalidParameterValuesFailTheHandshake) {
  struct {
    const char* Offer;
    // Null marks the rows that must fail with EConvertError, whose text is not compared.
    const char* Message;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits=7", "Invalid Value for WindowBits 7"},
      {"permessage-deflate; client_max_window_bits=16", "Invalid Value for WindowBits 16"},
      {"permessage-deflate; server_max_window_bits=0", "Invalid Value for WindowBits 0"},
      {"permessage-deflate; server_max_window_bits=-9", "Invalid Value for WindowBits -9"},
      {"permessage-deflate; client_max_window_bits=ten", nullptr},
      {"permessage-deflate; server_max_window_bits=", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Offer);
    auto server = MakeExtensions(appServer, true, false);
    try {
      server->DecodeExtensions(c.Offer);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError&) {
      EXPECT_EQ(c.Message, nullptr);
    } catch (const Exception& e) {
      // ASSERT ends the test on a null Message, which the comparison in the next line could not
      // take.
      ASSERT_NE(c.Message, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.Message);
      // The handler would take a derived class too, so the name pins the exact one.
      EXPECT_EQ(e.ClassName(), "Exception");
    }
    // The value is checked before anything is stored: a refused offer leaves no extension active
    // and both windows at 15.
    EXPECT_FALSE(server->ExtensionNegotiated());
    EXPECT_EQ(server->PerMessage_Deflate()->ClientMaxWindowBits(), 15);  // unchanged
    EXPECT_EQ(server->PerMessage_Deflate()->ServerMaxWindowBits(), 15);
  }

  // The setters keep the same range when they are called directly, without an offer. A refused
  // value leaves the old one in place, so the window is still 15 after 7 and 16, and 8 is the
  // lowest value taken.
  TvrnWSExtensions e;
  EXPECT_THROW(e.PerMessage_Deflate()->SetServerMaxWindowBits(16), Exception);
  EXPECT_THROW(e.PerMessage_Deflate()->SetClientMaxWindowBits(7), Exception);
  EXPECT_THROW(e.DeflateFrame()->SetWindowBits(7), Exception);
  EXPECT_THROW(e.DeflateFrame()->SetWindowBits(16), Exception);
  EXPECT_EQ(e.DeflateFrame()->WindowBits(), 15);
  e.DeflateFrame()->SetWindowBits(8);
  EXPECT_EQ(e.DeflateFrame()->WindowBits(), 8);
}

// A client writes its offer from its settings alone, with no handshake before it. In each row
// client_max_window_bits is present, bare at the default and with "=10" once set to 10, while
// server_max_window_bits appears only where it was set.
TEST(Extensions, ClientOffers) {
  using TSetup = std::function<void(TvrnWSExtension_PerMessage_Deflate*)>;
  struct {
    const char* Name;
    bool DeflateFrame;
    TSetup Setup;
    std::vector<std::string> Lines;
  } cases[] = {
      {"defaults", false, [](auto*) {},
       {cPrefix + "permessage-deflate; client_max_window_bits"}},
      {"both extensions", true, [](auto*) {},
       {cPrefix + "permessage-deflate; client_max_window_bits",
        cPrefix + "x-webkit-deflate-frame"}},
      // The offered parameter takes the value: naming it twice would make servers decline.
      {"all parameters", false,
       [](auto* p) {
         p->SetClientMaxWindowBits(10);
         p->SetClientNoContextTakeOver(true);
         p->SetServerMaxWindowBits(12);
         p->SetServerNoContextTakeOver(true);
       },
       {cPrefix + "permessage-deflate; client_max_window_bits=10;client_no_context_takeover;"
                  "server_max_window_bits=12;server_no_context_takeover"}},
      {"server window only", false, [](auto* p) { p->SetServerMaxWindowBits(9); },
       {cPrefix + "permessage-deflate; client_max_window_bits;server_max_window_bits=9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto client = MakeExtensions(appClient, true, c.DeflateFrame);
    c.Setup(client->PerMessage_Deflate());
    // The whole list is compared, so the order of the lines counts as well: permessage-deflate
    // comes before x-webkit-deflate-frame.
    EXPECT_EQ(HeaderLines(*client), c.Lines);
  }
  // With nothing to say there must be no header line at all, not one with an empty value.
  auto nothing = MakeExtensions(appServer, false, false);
  EXPECT_TRUE(HeaderLines(*nothing).empty());
}

TEST(Extensions, ClientTakesTheServersAnswer) {
  // Both extensions are enabled, but the answer below names one of them, so the other has to stay
  // inactive.
  auto client = MakeExtensions(appClient, true, true);
  client->DecodeExtensions(
      "permessage-deflate;client_max_window_bits=10;server_max_window_bits=12;"
      "server_no_context_takeover");
  auto* pmd = client->PerMessage_Deflate();
  EXPECT_TRUE(pmd->Active());
  EXPECT_FALSE(client->DeflateFrame()->Active());
  // The values of the answer replace the client's defaults: 10 bits for what it sends and 12 for
  // what it reads, in place of 15 each.
  EXPECT_EQ(pmd->ClientMaxWindowBits(), 10);
  EXPECT_EQ(pmd->ServerMaxWindowBits(), 12);
  EXPECT_TRUE(pmd->ServerNoContextTakeOver());
  // A parameter the answer leaves out keeps its default, even though its counterpart for the
  // server was set.
  EXPECT_FALSE(pmd->ClientNoContextTakeOver());
  // A client keeps offering what is enabled, negotiated or not.
  EXPECT_EQ(HeaderLines(*client).size(), 2u);
}

TEST(Extensions, NegotiatedPeersExchangeMessages) {
  using TSetup = std::function<void(TvrnWSExtension_PerMessage_Deflate*)>;
  struct {
    const char* Name;
    TSetup Client;
    TSetup Server;
  } cases[] = {
      {"defaults", [](auto*) {}, [](auto*) {}},
      {"client asks for no takeover both ways",
       [](auto* p) {
         p->SetClientNoContextTakeOver(true);
         p->SetServerNoContextTakeOver(true);
       },
       [](auto*) {}},
      {"8-bit windows both ways",
       [](auto* p) {
         p->SetClientMaxWindowBits(8);
         p->SetServerMaxWindowBits(8);
       },
       [](auto*) {}},
      {"server sets the client window", [](auto*) {}, [](auto* p) { p->SetClientMaxWindowBits(9); }},
      {"low memory level", [](auto* p) { p->SetMemLevel(1); }, [](auto* p) { p->SetMemLevel(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // New peers for each case, since settings and compression windows last as long as the objects.
    TPeers peers;
    c.Client(peers.Client->PerMessage_Deflate());
    c.Server(peers.Server->PerMessage_Deflate());
    peers.Handshake();
    // Without this check the case would prove nothing: peers that negotiated no compression pass
    // each message unchanged, and the comparisons below would still hold.
    ASSERT_TRUE(peers.Client->PerMessage_Deflate()->Active());
    ASSERT_TRUE(peers.Server->PerMessage_Deflate()->Active());
    // The same peers carry on through the rounds, so where takeover is allowed a later message can
    // refer to earlier ones. That works only while the two ends of a direction keep their windows
    // in step.
    for (int round = 0; round < 3; ++round) {
      // An empty message must survive as well. 3000 bytes exceed an 8-bit window of 256 bytes, and
      // 100000 exceed the largest one of 32768.
      for (size_t size : {size_t(0), size_t(5), size_t(3000), size_t(100000)}) {
        // The seed moves with the round, 3000, 3007 and 3014 for the third size, so that a round
        // does not simply repeat the messages of the one before.
        TBytes m = CompressibleBytes(size, static_cast<uint32_t>(round * 7 + size));
        EXPECT_TRUE(Transfer(*peers.Client, *peers.Server, m) == m);
        EXPECT_TRUE(Transfer(*peers.Server, *peers.Client, m) == m);
      }
    }
  }
}

TEST(Extensions, NoContextTakeoverIsHonouredPerDirection) {
  TPeers peers;
  // Set on the client only: the request reaches the server through the offer, and it concerns just
  // what the server sends.
  peers.Client->PerMessage_Deflate()->SetServerNoContextTakeOver(true);
  peers.Handshake();
  TBytes m = Bytes("Hello");
  TBytes p1, p2;
  Transfer(*peers.Server, *peers.Client, m, &p1);
  Transfer(*peers.Server, *peers.Client, m, &p2);
  // The server drops its window after each message, so its second "Hello" cannot refer to the
  // first and comes out as the same 7 bytes.
  EXPECT_EQ(ToHex(p1), "f2 48 cd c9 c9 07 00");
  EXPECT_EQ(ToHex(p2), "f2 48 cd c9 c9 07 00");
  Transfer(*peers.Client, *peers.Server, m, &p1);
  Transfer(*peers.Client, *peers.Server, m, &p2);
  // The client's direction keeps its window. Its second "Hello" is a reference back to the first
  // and takes 5 bytes instead of 7.
  EXPECT_EQ(ToHex(p2), "f2 00 11 00 00");
}

TEST(Extensions, FragmentedMessageIsCompressedOnceAndReadWhole) {
  // The writer compresses the whole message, cuts the payload into frames and sets RSV1 on the
  // first only; the reader joins the frames and decompresses once.
  TPeers peers;
  peers.Handshake();
  // Declared outside the rounds because the server keeps its window between messages: this
  // inflater has to see each payload, in order, to follow the references.
  TReferenceInflater rfcPeer;
  for (int round = 0; round < 3; ++round) {
    TBytes message = CompressibleBytes(50000, 20 + round);
    TBytesStream out(message);
    peers.Server->WriteStream(out);
    const TBytes& payload = out.Bytes();
    // More than 300 bytes make at least four frames of up to 100, so there are middle frames and
    // the ping of the second round falls well inside the message.
    ASSERT_GT(payload.size(), 300u);

    const size_t piece = 100;
    TBytesStream joined;
    for (size_t at = 0; at < payload.size(); at += piece) {
      // A payload of 301 bytes is cut at 0, 100, 200 and 300, and the last flag is set at 300,
      // since 400 reaches past the end.
      bool first = at == 0, last = at + piece >= payload.size();
      // Opcode 1 goes on the first frame only and FIN on the last only, which gives 0x01, then
      // 0x00 for the middle frames, then 0x80.
      Byte header = static_cast<Byte>((last ? 0x80 : 0x00) | (first ? 0x01 : 0x00));
      if (first) peers.Server->EncodeHeader(header);
      EXPECT_EQ((header & 0x40) != 0, first);
      EXPECT_TRUE(peers.Client->ValidRSV(header));
      // Called for each frame, as the reader does. A continuation carries no RSV1, yet it must not
      // clear the mark left by the first frame, which ReadStream still needs after the loop.
      peers.Client->DecodeHeader(header);
      if (round == 1 && at == piece) {
        Byte ping = 0x89;  // a ping between fragments leaves the message's RSV1 alone
        EXPECT_TRUE(peers.Client->ValidRSV(ping));
        peers.Client->DecodeHeader(ping);
      }
      joined.WriteBuffer(payload.data() + at, std::min(piece, payload.size() - at));
    }
    peers.Client->ReadStream(joined);
    // ReadStream leaves the stream at its end, unlike WriteStream, which leaves it at 0, so
    // whoever reads the message next has to rewind.
    EXPECT_EQ(joined.Position(), joined.Size());
    EXPECT_TRUE(joined.Bytes() == message);
    EXPECT_TRUE(rfcPeer.Inflate(payload) == message);
  }
}

// ValidRSV judges the opcode together with the bits. 0xC1 is FIN, RSV1 and text, while 0xC0
// differs only in its opcode 0, and per-message compression refuses it because a continuation
// starts no message.
TEST(Extensions, RsvBitsAllowedByWhatWasNegotiated) {
  struct {
    Byte Header;
    // Whether the byte is valid with nothing negotiated, with permessage-deflate and with
    // deflate-frame.
    bool None, PerMessage, DeflateFrame;
  } cases[] = {
      {0x81, true, true, true},     // text, no RSV
      {0xC1, false, true, true},    // text with RSV1
      {0xC2, false, true, true},    // binary with RSV1
      {0xC0, false, false, true},   // continuation with RSV1: deflate-frame marks every frame
      {0xC9, false, false, false},  // ping with RSV1
      {0xA1, false, false, false},  // RSV2
      {0x91, false, false, false},  // RSV3
      {0xE1, false, false, false},  // RSV1 and RSV2
  };
  // Both extensions are enabled here but no offer was decoded: enabling alone must not make RSV1
  // valid.
  auto none = MakeExtensions(appServer, true, true);
  auto pmd = MakeExtensions(appServer, true, false);
  pmd->DecodeExtensions("permessage-deflate");
  auto df = MakeExtensions(appServer, false, true);
  df->DecodeExtensions("x-webkit-deflate-frame");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.Header));
    EXPECT_EQ(none->ValidRSV(c.Header), c.None);
    EXPECT_EQ(pmd->ValidRSV(c.Header), c.PerMessage);
    EXPECT_EQ(df->ValidRSV(c.Header), c.DeflateFrame);
  }
}

TEST(Extensions, DeflateFrameCompressesEachFrame) {
  // TPeers enables permessage-deflate only, so the two steps of its handshake are written out here
  // with deflate-frame instead.
  auto client = MakeExtensions(appClient, false, true);
  auto server = MakeExtensions(appServer, false, true);
  server->DecodeExtensions(HeaderValue(*client));
  client->DecodeExtensions(HeaderValue(*server));
  ASSERT_TRUE(client->PerFrameCompression());
  TBytes payload;
  EXPECT_TRUE(Transfer(*server, *client, Bytes("a"), &payload) == Bytes("a"));
  // The deflate data of "a" after a flush, without the four bytes 00 00 ff ff that such a flush
  // ends with.
  EXPECT_EQ(ToHex(payload), "4a 04 00");
  // Frames of one message, each compressed on its own and each marked.
  TBytes whole;
  for (const char* part : {"Hel", "lo", "", "Hello"}) {
    TBytesStream frame(Bytes(part));
    client->WriteStream(frame);
    // Neither FIN nor an opcode, so this is a middle continuation. EncodeHeader makes 0x40 of it,
    // which ValidRSV takes here but would refuse under permessage-deflate.
    Byte header = 0x00;
    client->EncodeHeader(header);
    EXPECT_TRUE(server->ValidRSV(header));
    server->DecodeHeader(header);
    server->ReadStream(frame);
    whole.insert(whole.end(), frame.Bytes().begin(), frame.Bytes().end());
  }
  EXPECT_TRUE(whole == Bytes("HelloHello"));
}

TEST(Extensions, UncompressedMessagesPassUnchanged) {
  TPeers peers;
  peers.Handshake();
  TBytesStream s(Bytes("plain"));
  // Compression is negotiated, but a sender may leave a message uncompressed. Without RSV1 the
  // reader must hand the bytes on as they are.
  peers.Server->DecodeHeader(0x81);  // no RSV1
  peers.Server->ReadStream(s);
  EXPECT_TRUE(s.Bytes() == Bytes("plain"));

  // Enabled but never negotiated: WriteStream must not compress, and even a header with RSV1 must
  // not make ReadStream inflate.
  auto inactive = MakeExtensions(appServer, true, true);
  TBytesStream t(Bytes("plain"));
  inactive->WriteStream(t);
  inactive->DecodeHeader(0xC1);
  inactive->ReadStream(t);
  EXPECT_TRUE(t.Bytes() == Bytes("plain"));
}

TEST(Extensions, ReadErrorsTellTooBigFromCorrupt) {
  struct {
    const char* Name;
    TBytes Payload;
    // Limits the inflated size, not the payload.
    int64_t MaxSize;
    bool TooBig;
  } cases[] = {
      {"corrupt", Hex("07 00"), 1000, false},
      {"refers to nothing", Hex("f2 00 11 00 00"), 1000, false},
      {"over the limit", Hex("f2 48 cd c9 c9 07 00"), 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The peers must be new, with an empty window: after an earlier "Hello" the payload that
    // refers back to one would inflate without error.
    TPeers peers;
    peers.Handshake();
    TBytesStream s(c.Payload);
    peers.Client->DecodeHeader(0xC1);
    try {
      peers.Client->ReadStream(s, c.MaxSize);
      ADD_FAILURE() << "accepted";
    } catch (const TvrnWSMessageTooBig& e) {
      EXPECT_TRUE(c.TooBig);
      // TvrnWSMessageTooBig has its own handler ahead of the general one, so that a caller can
      // tell a message over the limit from damaged data.
      EXPECT_EQ(e.ClassName(), "TvrnWSMessageTooBig");
    } catch (const TvrnWSException& e) {
      EXPECT_FALSE(c.TooBig);
      EXPECT_EQ(e.Message(), "Error Deflating Frame.");
      // Both corrupt rows give the same text; the actual cause is kept in InnerException.
      EXPECT_TRUE(e.InnerException != nullptr);
    }
  }
  // The same message at exactly the limit is accepted.
  TPeers peers;
  peers.Handshake();
  TBytesStream s(Hex("f2 48 cd c9 c9 07 00"));
  peers.Client->DecodeHeader(0xC1);
  // The payload has 7 bytes and inflates to 5, so a limit of 5 passes only because inflated bytes
  // are counted.
  peers.Client->ReadStream(s, 5);
  EXPECT_TRUE(s.Bytes() == Bytes("Hello"));
}

TEST(Extensions, WriteErrorsAreReported) {
  // A permessage-deflate object that serves no side cannot choose its window.
  auto none = MakeExtensions(appNone, true, false);
  // Skips the handshake, to reach the state in which WriteStream has to compress without knowing
  // its side.
  none->PerMessage_Deflate()->SetActive(true);
  TBytesStream s(Bytes("a"));
  EXPECT_RAISES(none->WriteStream(s), TvrnWSException, "Error Inflating Frame.");
  // RSV1 is needed here, or ReadStream would pass the bytes through and raise nothing.
  none->DecodeHeader(0xC1);
  EXPECT_THROW(none->ReadStream(s), TvrnWSException);

  TPeers peers;
  // Neither the setter nor the handshake refuses a level of 0; the error shows up only when a
  // message is transferred.
  peers.Server->PerMessage_Deflate()->SetMemLevel(0);
  peers.Handshake();
  EXPECT_THROW(Transfer(*peers.Server, *peers.Client, Bytes("a")), TvrnWSException);
}

TEST(Extensions, WorksOnAnyStream) {
  TPeers peers;
  peers.Handshake();
  // The random number keeps test runs that share the directory from using the same file.
  std::string name = GetTempDir() + "/vrn_extensions_test_" + IntToStr(GetRandomUInt32());
  TBytes m = CompressibleBytes(70000, 5);
  {
    TFileStream f(name, fmCreate, 0600);
    f.WriteBuffer(m.data(), static_cast<int64_t>(m.size()));
    // The file stands at its end after the write, so WriteStream has to compress the whole stream
    // and not just what follows the position.
    peers.Client->WriteStream(f);
    EXPECT_EQ(f.Position(), 0);
    // The file must really shrink: bytes of the old content left behind the payload would be read
    // as part of it.
    EXPECT_LT(f.Size(), 70000);
    peers.Server->DecodeHeader(0xC2);
    peers.Server->ReadStream(f);
    EXPECT_EQ(f.Size(), 70000);
    TBytes back(m.size());
    f.SetPosition(0);
    f.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
    EXPECT_TRUE(back == m);
  }
  // The block above has closed the file by now; some systems refuse to delete one that is open.
  DeleteFile(name);
}

TEST(Extensions, AssignCopiesSettingsNotNegotiation) {
  auto source = MakeExtensions(appServer, true, true);
  auto* p = source->PerMessage_Deflate();
  // Each setting gets a value other than its default, so that one which Assign forgets shows up as
  // 15 or false in the copy.
  p->SetServerMaxWindowBits(10);
  p->SetClientMaxWindowBits(11);
  p->SetServerNoContextTakeOver(true);
  p->SetClientNoContextTakeOver(true);
  p->SetMemLevel(5);
  source->DeflateFrame()->SetWindowBits(12);
  // Makes the source active, so that the copy's inactive state below shows that Assign leaves the
  // negotiated result behind.
  source->DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(source->ExtensionNegotiated());

  TvrnWSExtensions copy;
  copy.Assign(source.get());
  EXPECT_EQ(copy.Mode(), appServer);
  auto* q = copy.PerMessage_Deflate();
  // The mode must reach the extension objects inside the copy too, not just the copy itself.
  EXPECT_EQ(q->Mode(), appServer);
  EXPECT_TRUE(q->Enabled());
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(copy.ExtensionNegotiated());
  EXPECT_EQ(q->ServerMaxWindowBits(), 10);
  EXPECT_EQ(q->ClientMaxWindowBits(), 11);
  EXPECT_TRUE(q->ServerNoContextTakeOver());
  EXPECT_TRUE(q->ClientNoContextTakeOver());
  EXPECT_EQ(q->MemLevel(), 5);
  EXPECT_EQ(copy.DeflateFrame()->Mode(), appServer);
  EXPECT_EQ(copy.DeflateFrame()->WindowBits(), 12);
  EXPECT_TRUE(copy.DeflateFrame()->Enabled());

  // Between the two extension classes only Enabled crosses.
  TvrnWSExtension_DeflateFrame df;
  df.Assign(source->PerMessage_Deflate());
  EXPECT_TRUE(df.Enabled());
  // Had the mode crossed, it would be appServer here.
  EXPECT_EQ(df.Mode(), appNone);
  EXPECT_EQ(df.WindowBits(), 15);

  TStringList notAnExtension;
  // A source of a foreign class is an error, not something to ignore, for the container and for a
  // single extension alike.
  EXPECT_THROW(copy.Assign(&notAnExtension), EConvertError);
  EXPECT_THROW(df.Assign(&notAnExtension), EConvertError);
}
