// The SChannel I/O handler and its engine against the openssl tool's server and small servers of
// our own: versions, ALPN, the server name, client certificates from the store and from PFX
// files, the server's chain checked and each chain error with its message, the store errors,
// records cut at every byte and many to a read, a server that stays silent, closes early, closes
// without close_notify or sends garbage, a reader woken by a close, and a new handshake the
// server asks for while both directions are full.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/wait_until.h"
#include "schannel_fixtures.h"
#include "schannel_memory_peer.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Connects, says aLine and returns the reply (s_server -rev reverses it); the exception's class
// and text when the connect or the exchange fails.
std::string Exchange(TSChannelClient& aClient, Word aPort, const std::string& aLine = "hello") {
  try {
    aClient.Connect(aPort);
    aClient.IO()->WriteLn(aLine);
    return aClient.IO()->ReadLn(LF, 10000);
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
}

std::string Reversed(std::string aText) { return std::string(aText.rbegin(), aText.rend()); }

// A TCP listener on 127.0.0.1 whose one connection gets what aServe does with the socket.
class TRawPeerServer {
 public:
  explicit TRawPeerServer(std::function<void(int)> aServe) {
    FListener = LoopbackListener(Port);
    FThread = std::thread([this, aServe] {
      const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      aServe(fd);
      close(fd);
    });
  }
  ~TRawPeerServer() {
    shutdown(FListener, SHUT_RDWR);
    FThread.join();
    close(FListener);
  }
  TRawPeerServer(const TRawPeerServer&) = delete;
  TRawPeerServer& operator=(const TRawPeerServer&) = delete;
  Word Port = 0;

 private:
  int FListener = -1;
  std::thread FThread;
};

}  // namespace

TEST(SChannelHandler, ReachesTheOpenSSLServer) {
  TStoreRoot root;
  const TTestCertificates& c = TTestCertificates::Get();
  const TMoreCertificates& m = TMoreCertificates::Get();
  const std::string clientHash = root.Add("MY", {c.Client, c.ClientKey});
  root.TrustTestCA();
  int credentialsAsked = 0;
  struct {
    const char* Name;
    std::vector<std::string> ServerArgs;
    std::function<void(TvrnIdSSLIOHandlerSocketSChannel*)> Setup;
    bool Ok;
    std::string ALPN;
  } cases[] = {
      {"TLS 1.2", {"-tls1_2"}, nullptr, true, ""},
      {"TLS 1.3", {"-tls1_3"}, nullptr, true, ""},
      {"TLS 1.2 asked for", {}, [](auto* h) { h->TLSVersion = tls1_2; }, true, ""},
      {"TLS 1.3 asked for, the server has 1.2 only", {"-tls1_2"}, [](auto* h) { h->TLSVersion = tls1_3; }, false, ""},
      {"ALPN", {"-alpn", "h2"}, [](auto* h) { h->ALPNProtocols()->Add("h2"); }, true, "h2"},
      {"ALPN offered, none selected", {}, [](auto* h) { h->ALPNProtocols()->Add("h2"); }, true, ""},
      {"the server name it insists on",
       {"-servername", "localhost", "-cert2", c.Leaf, "-key2", c.LeafKey, "-servername_fatal"},
       [](auto* h) { h->SetURIToCheck("https://localhost/"); }, true, ""},
      {"another server name",
       {"-servername", "localhost", "-cert2", c.Leaf, "-key2", c.LeafKey, "-servername_fatal"},
       [](auto* h) { h->SetURIToCheck("https://other.example/"); }, false, ""},
      {"a client certificate from the store",
       {"-Verify", "1", "-CAfile", c.CA},
       [&](auto* h) { h->Certificate()->CertHash = clientHash; }, true, ""},
      {"a client certificate from a PFX file",
       {"-Verify", "1", "-CAfile", c.CA},
       [&](auto* h) {
         h->Certificate()->CertFile = m.ClientPFX;
         h->Certificate()->CertFilePassword = "secret";
       },
       true, ""},
      {"a client certificate from the server's issuers",
       {"-Verify", "1", "-CAfile", c.CA},
       [&](auto* h) { h->SetOnCredentials([&credentialsAsked, h](TObject* Sender) { credentialsAsked += Sender == h; }); }, true, ""},
      {"the server's chain verified",
       {},
       [](auto* h) {
         h->Certificate()->VerifyCertificate = true;
         h->SetURIToCheck("https://localhost/");
       },
       true, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    TSServer server(t.ServerArgs);
    ASSERT_NE(server.Port, 0) << server.Process->AllOutput();
    TSChannelClient client;
    if (t.Setup) t.Setup(client.Handler);
    const std::string reply = Exchange(client, server.Port);
    EXPECT_EQ(reply == "olleh", t.Ok) << reply;
    if (reply == "olleh") {
      EXPECT_EQ(client.Handler->GetALPNProtocol(), t.ALPN);
    }
  }
  // OnCredentials fired once, before the search of the issuers' certificates.
  EXPECT_EQ(credentialsAsked, 1);
}

TEST(SChannelHandler, ChainErrorsAndStoreErrorsHaveTheirMessages) {
  const TTestCertificates& c = TTestCertificates::Get();
  const TMoreCertificates& m = TMoreCertificates::Get();
  const std::string prefix = "SChannelError: SChannel initialization error: ";
  const std::string absent(40, 'A');
  const std::vector<std::string> asks{"-Verify", "1", "-CAfile", c.CA};
  // The chain cases verify the server as "localhost" and trust the test authority unless said.
  struct {
    const char* Name;
    std::string Cert, Key;
    std::vector<std::string> ServerArgs;
    bool TrustCA;
    std::string Name2;
    std::function<void(TvrnSChannelCertificate*, const std::string&)> Setup;
    std::string Message;
    Cardinal Status;
  } cases[] = {
      {"self-signed", c.Stranger, c.StrangerKey, {}, true, "localhost", nullptr,
       "CertVerifyCertificateChainPolicy.vStatus = 800B0109: the chain ends in a root that is not trusted", 0x800B0109},
      {"untrusted root sent along", c.Leaf, c.LeafKey, {"-cert_chain", c.CA}, false, "localhost", nullptr,
       "CertVerifyCertificateChainPolicy.vStatus = 800B0109: the chain ends in a root that is not trusted", 0x800B0109},
      {"issuer unknown", c.Leaf, c.LeafKey, {}, false, "localhost", nullptr,
       "CertVerifyCertificateChainPolicy.vStatus = 800B010A: no chain to a trusted root could be built", 0x800B010A},
      {"expired", m.Expired, m.ExpiredKey, {}, true, "localhost", nullptr,
       "CertVerifyCertificateChainPolicy.vStatus = 800B0101: the certificate is expired or not yet valid", 0x800B0101},
      {"another name", c.LocalhostOnly, c.LocalhostOnlyKey, {}, true, "127.0.0.1", nullptr,
       "CertVerifyCertificateChainPolicy.vStatus = 800B010F: the certificate does not name the host", 0x800B010F},
      {"not for servers", c.Client, c.ClientKey, {}, true, "localhost", nullptr,
       "CertVerifyCertificateChainPolicy.vStatus = 800B0110: the certificate is not for a server", 0x800B0110},
      {"hash of 39", c.Leaf, c.LeafKey, asks, true, "", [](auto* s, auto& h) { s->CertHash = h.substr(1); },
       "Invalid Certificate Hash Length, must be 40.", 0},
      {"hash of 41", c.Leaf, c.LeafKey, asks, true, "", [](auto* s, auto& h) { s->CertHash = h + "0"; },
       "Invalid Certificate Hash Length, must be 40.", 0},
      {"hash not in the store", c.Leaf, c.LeafKey, asks, true, "", [&](auto* s, auto&) { s->CertHash = absent; },
       "Certificate not found in Store MY with Hash " + absent, 0},
      {"hash not hexadecimal", c.Leaf, c.LeafKey, asks, true, "",
       [](auto* s, auto&) { s->CertHash = std::string(40, 'x'); }, "Error calling method CryptStringToBinary.", 0},
      {"a store that does not exist", c.Leaf, c.LeafKey, asks, true, "",
       [](auto* s, auto& h) {
         s->CertHash = h;
         s->CertStoreName = scsnTrust;
       },
       "Cannot Open Certificate Store.", 0},
      {"PFX with the wrong password", c.Leaf, c.LeafKey, asks, true, "",
       [&](auto* s, auto&) {
         s->CertFile = m.ClientPFX;
         s->CertFilePassword = "wrong";
       },
       "Cannot import the certificate.", 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    TStoreRoot root;
    if (t.TrustCA) root.TrustTestCA();
    const std::string clientHash = root.Add("MY", {c.Client, c.ClientKey});
    TSServer server(t.Cert, t.Key, t.ServerArgs);
    ASSERT_NE(server.Port, 0) << server.Process->AllOutput();
    TSChannelClient client;
    if (t.Setup) {
      t.Setup(client.Handler->Certificate(), clientHash);
    } else {
      client.Handler->Certificate()->VerifyCertificate = true;
      client.Handler->SetURIToCheck("https://" + t.Name2 + "/");
    }
    try {
      client.Connect(server.Port);
      ADD_FAILURE() << "connected";
    } catch (const SChannelError& e) {
      EXPECT_EQ(e.ClassName() + ": " + e.Message(), prefix + t.Message);
      EXPECT_EQ(e.CertStatus, t.Status);
    }
    EXPECT_FALSE(client.Client->Connected());
  }
}

TEST(SChannelHandler, CloneGivesTheDefaults) {
  TvrnIdSSLIOHandlerSocketSChannel handler;
  handler.TLSVersion = tls1_2;
  handler.Certificate()->CertHash = std::string(40, '0');
  handler.Certificate()->VerifyCertificate = true;
  handler.ALPNProtocols()->Add("h2");
  std::unique_ptr<TvrnIdSSLIOHandlerSocketSChannel> clone(
      static_cast<TvrnIdSSLIOHandlerSocketSChannel*>(handler.Clone()));
  EXPECT_EQ(clone->TLSVersion, tlsUndefined);
  EXPECT_EQ(clone->Certificate()->CertHash, "");
  EXPECT_FALSE(clone->Certificate()->VerifyCertificate);
  EXPECT_EQ(clone->ALPNProtocols()->Count(), 0);
  EXPECT_EQ(clone->Owner(), nullptr);
  EXPECT_EQ(clone->GetALPNProtocol(), "");
}

TEST(SChannelHandler, RecordsCutAtEveryByteAndManyToARead) {
  // Small records, so one read of the client takes many; then every byte on its own. (The
  // server reverses what it reads at once: a line within its 16 KB buffer.)
  const std::vector<std::string> small{"-max_send_frag", "512"};
  const std::string line = std::string(12000, 'r') + "1";
  {
    TSServer server(small);
    ASSERT_NE(server.Port, 0);
    TSChannelClient client;
    const std::string reply = Exchange(client, server.Port, line);
    EXPECT_TRUE(reply == Reversed(line)) << reply.size() << " " << reply.substr(0, 80);
  }
  TSServer server(small);
  TDribblingRelay relay(server.Port);
  TSChannelClient client;
  const std::string reply = Exchange(client, relay.Port, line.substr(7000));
  EXPECT_TRUE(reply == Reversed(line.substr(7000))) << reply.size() << " " << reply.substr(0, 80);
}

TEST(SChannelHandler, BadServersEndTheConnectOrTheReadPlainlyAndInBoundedTime) {
  // Silent during the handshake: the read time-out ends it.
  {
    TRawPeerServer silent([](int fd) {
      char buffer[4096];
      while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
      }
    });
    TSChannelClient client;
    client.Client->SetReadTimeout(300);
    EXPECT_EQ(Exchange(client, silent.Port), "SChannelError: SChannel initialization error: no answer from 127.0.0.1:" +
                                                 std::to_string(silent.Port) + " within 300 ms");
  }
  // Gone before the handshake is done: no session.
  {
    TRawPeerServer gone([](int fd) {
      char buffer[4096];
      recv(fd, buffer, sizeof(buffer), 0);
    });
    TSChannelClient client;
    EXPECT_EQ(Exchange(client, gone.Port),
              "SChannelError: SChannel initialization error: recv returns 00000000: the server closed the connection");
  }
  // A server that refuses the version asked for says so with an alert.
  {
    TSServer server({"-tls1_2"});
    ASSERT_NE(server.Port, 0) << server.Process->AllOutput();
    TSChannelClient client;
    client.Handler->TLSVersion = tls1_3;
    EXPECT_EQ(Exchange(client, server.Port),
              "SChannelError: SChannel initialization error: InitializeSecurityContext returns 80090331: the server "
              "sent the alert protocol_version (70)");
  }
  // Garbage for a ServerHello.
  {
    TRawPeerServer garbage([](int fd) {
      char buffer[4096];
      recv(fd, buffer, sizeof(buffer), 0);
      send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
      recv(fd, buffer, sizeof(buffer), 0);
    });
    TSChannelClient client;
    EXPECT_EQ(Exchange(client, garbage.Port),
              "SChannelError: SChannel initialization error: InitializeSecurityContext returns 80090326: what the "
              "server sent is no TLS record");
  }
}

TEST(SChannelHandler, AfterTheHandshakeWhatCameFirstIsReadBeforeTheEnd) {
  struct {
    const char* Name;
    std::function<void(TIdContext*)> Serve;
    std::string End;
  } cases[] = {
      {"close without close_notify",
       [](TIdContext* AContext) {
         TIdIOHandler* io = AContext->Connection()->IOHandler();
         io->WriteLn(io->ReadLn());
         static_cast<TIdIOHandlerSocket*>(io)->Binding()->CloseSocket();
       },
       "EIdConnClosedGracefully: Connection Closed Gracefully."},
      {"close_notify",
       [](TIdContext* AContext) {
         TIdIOHandler* io = AContext->Connection()->IOHandler();
         io->WriteLn(io->ReadLn());
         io->Close();
       },
       "EIdConnClosedGracefully: Connection Closed Gracefully."},
      {"garbage",
       [](TIdContext* AContext) {
         TIdIOHandler* io = AContext->Connection()->IOHandler();
         io->WriteLn(io->ReadLn());
         TIdBytes junk(64, 0x42);
         static_cast<TIdIOHandlerSocket*>(io)->Binding()->Send(junk);
         io->ReadLn(LF, 5000);
       },
       "SChannelError: SChannel read error: DecryptMessage returns 80090326: what the server sent is no TLS record"},
      {"a record no key made",
       [](TIdContext* AContext) {
         TIdIOHandler* io = AContext->Connection()->IOHandler();
         io->WriteLn(io->ReadLn());
         TIdBytes forged{0x17, 0x03, 0x03, 0x00, 0x40};
         forged.resize(5 + 0x40, 0x42);
         static_cast<TIdIOHandlerSocket*>(io)->Binding()->Send(forged);
         io->ReadLn(LF, 5000);
       },
       "SChannelError: SChannel read error: DecryptMessage returns 80090330: decryption failed or bad record mac"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    TTLSEchoServer server;
    server.OnExecute = [&](TIdContext* AContext) {
      t.Serve(AContext);
      AContext->Connection()->Disconnect();
    };
    const Word port = server.Start();
    TSChannelClient client;
    EXPECT_EQ(Exchange(client, port, "first"), "first");
    const uint64_t start = GetTickCount64();
    try {
      client.IO()->ReadLn(LF, 10000);
      ADD_FAILURE() << "read on";
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassName() + ": " + e.Message(), t.End);
    }
    EXPECT_LT(GetTickCount64() - start, 8000u);
  }
}

TEST(SChannelHandler, ACloseWakesAReaderBlockedInTheSocket) {
  TSServer server;
  TSChannelClient client;
  ASSERT_EQ(Exchange(client, server.Port), "olleh");
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  std::string ended;
  std::thread reader([&] {
    try {
      tid = static_cast<long>(::syscall(SYS_gettid));
      // No limit: the read waits in the socket until something happens to it.
      client.IO()->ReadLn(LF, IdTimeoutInfinite);
    } catch (const Exception& e) {
      ended = e.ClassName();
    }
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
  // The reader is parked in the kernel before the close comes.
  ASSERT_TRUE(WaitUntilParked(tid.load(), SocketWaits()));
  client.Handler->Close();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5000));
  reader.join();
  EXPECT_FALSE(ended.empty());
}

TEST(SChannelHandler, EachThreadKeepsItsOwnFailure) {
  TStoreRoot root;
  TSServer stranger(TTestCertificates::Get().Stranger, TTestCertificates::Get().StrangerKey);
  TSChannelClient failing;
  failing.Handler->Certificate()->VerifyCertificate = true;
  EXPECT_THROW(failing.Connect(stranger.Port), SChannelError);
  ASSERT_EQ(SChannelLastError(),
            "CertVerifyCertificateChainPolicy.vStatus = 800B0109: the chain ends in a root that is not trusted");
  // Another thread's start, which succeeds, clears only its own.
  std::thread other([] {
    TSServer server;
    TSChannelClient client;
    EXPECT_EQ(Exchange(client, server.Port), "olleh");
    EXPECT_EQ(SChannelLastError(), "");
    EXPECT_EQ(SChannelCertStatus(), 0u);
  });
  other.join();
  EXPECT_EQ(SChannelLastError(),
            "CertVerifyCertificateChainPolicy.vStatus = 800B0109: the chain ends in a root that is not trusted");
  EXPECT_EQ(SChannelCertStatus(), 0x800B0109u);
}

TEST(SChannelHandler, SmallReadsTakeARecordPieceByPieceWithoutReceiving) {
  TSServer server;
  TSChannelClient client;
  // Connected in the clear; the engine is driven by hand on the socket.
  client.Handler->SetPassThrough(true);
  client.Connect(server.Port);
  PSSLInfo session = SChannelStart(client.Handler->Binding(), nullptr, "localhost", tlsUndefined, nullptr, 10000);
  ASSERT_NE(session, nullptr) << SChannelLastError();
  const std::string line = "abcdef\n";
  ASSERT_EQ(SChannelWrite(session, reinterpret_cast<const uint8_t*>(line.data()), 7), 7);
  std::string reply;
  uint8_t piece[2];
  while (reply.size() < 7) {
    const Integer n = SChannelRead(session, piece, 2);
    ASSERT_GT(n, 0) << SChannelLastError();
    reply.append(reinterpret_cast<char*>(piece), static_cast<size_t>(n));
    // The rest of the record waits in the session: readable without the socket.
    if (reply.size() < 7) {
      EXPECT_TRUE(SChannelHoldsInput(session));
      EXPECT_TRUE(SChannelReadable(session, 0));
    }
  }
  EXPECT_EQ(reply, "fedcba\n");
  EXPECT_FALSE(SChannelReadable(session, 0));
  SChannelFree(session);
}

// A TLS 1.2 server that asks for a new handshake in the middle of the session (the openssl tool's
// server told "R" on its input) keeps the connection: the client's reader runs the handshake
// within its reads (taking what the server sends meanwhile), a write that comes during it waits
// for its end, and both directions go on.
TEST(SChannelHandler, AServerThatRenegotiatesKeepsTheConnection) {
  TStoreRoot root;
  root.TrustTestCA();
  const TTestCertificates& c = TTestCertificates::Get();
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "the server verified" : "unverified");
    TPeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_2", "-cert",
                         c.Leaf, "-key", c.LeafKey});
    const std::optional<std::string> accept = server.WaitForLine("ACCEPT", 10000);
    ASSERT_TRUE(accept) << server.AllOutput();
    {
      TSChannelClient client;
      if (verified) {
        client.Handler->Certificate()->VerifyCertificate = true;
        client.Handler->SetURIToCheck("https://localhost/");
      }
      client.Connect(static_cast<Word>(std::stoi(accept->substr(accept->rfind(':') + 1))));
      client.IO()->WriteLn("before");
      ASSERT_TRUE(server.WaitForLine("before", 10000)) << server.Output();
      // The client's reader, as a connection has one, until the server's last line.
      std::vector<std::string> lines;
      std::atomic<size_t> count{0};
      std::thread reader([&] {
        try {
          do {
            // The tool's server sends an empty line of its own after a command.
            std::string line = client.IO()->ReadLn(LF, 20000);
            if (line.empty()) continue;
            lines.push_back(line);
            ++count;
          } while (lines.back() != "bye");
        } catch (const Exception& e) {
          lines.push_back(e.ClassName() + ": " + e.Message());
          ++count;
        }
      });
      // A failed write is the test's failure, and the reader is still joined.
      auto write = [&](const std::string& aLine) {
        try {
          client.IO()->WriteLn(aLine);
        } catch (const Exception& e) {
          ADD_FAILURE() << aLine << ": " << e.ClassName() << ": " << e.Message() << " (" << SChannelLastError() << ")";
        }
      };
      // The server's lines come in their own order: each is looked for in all it said so far.
      auto said = [&](const std::string& aLine) {
        return WaitUntil(
            [&] {
              server.ReadLine(10);
              // What the client sent ends in CR LF.
              const std::string& output = server.Output();
              return output.find("\n" + aLine + "\n") != std::string::npos ||
                     output.find("\n" + aLine + "\r\n") != std::string::npos;
            },
            20000);
      };
      server.WriteInput("R\n");
      // Before, during or after the client's part of the handshake, as it happens.
      write("during");
      EXPECT_TRUE(said("SSL_do_handshake -> 1")) << server.Output();
      server.WriteInput("from the server\n");
      EXPECT_TRUE(WaitUntil([&] { return count.load() >= 1; }, 20000));
      write("after");
      EXPECT_TRUE(said("during")) << server.Output();
      EXPECT_TRUE(said("after")) << server.Output();
      server.WriteInput("bye\n");
      reader.join();
      EXPECT_EQ(lines, (std::vector<std::string>{"from the server", "bye"}));
      EXPECT_EQ(server.Output().find("ERROR"), std::string::npos) << server.Output();
    }
    // One connection served: the server has ended and counted the second handshake finished.
    EXPECT_EQ(server.Wait(10000), 0);
    const std::string& output = server.AllOutput(1000);
    EXPECT_NE(output.find("2 server accepts that finished"), std::string::npos) << output;
  }
}

namespace {

// A byte of the stream each side sends (aSeed tells the two directions apart).
uint8_t PatternByte(size_t aAt, uint8_t aSeed) { return static_cast<uint8_t>(aAt % 251 + aSeed); }

// A TLS 1.2 server that works as a blocking server does: it writes a large piece without
// reading, then reads a large piece without writing, cRounds times. Before its second piece it
// asks for a new handshake, once the client's writer is held in a send (the server is not
// reading then).
//
// It serves over a Unix socket pair that takes the place of the client's TCP socket (TakeOver):
// a send there waits until the other side reads, whatever goes the other way, where TCP would
// let the client's writer on as soon as the server's data carried a new window.
class TBlockingRenegotiatingServer {
 public:
  static constexpr size_t cPiece = 1024 * 1024;
  static constexpr size_t cRounds = 3;
  static constexpr size_t cTotal = cPiece * cRounds;
  static constexpr uint8_t cFromClient = 7, cFromServer = 101;

  TBlockingRenegotiatingServer() {
    const TTestCertificates& c = TTestCertificates::Get();
    FOptions.CertificatePEM = ReadTextFile(c.Leaf);
    FOptions.KeyPEM = ReadTextFile(c.LeafKey);
    FOptions.MaxVersion = 0x0303;
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, FPair);
    for (int end : FPair) {
      const int size = 64 * 1024;
      setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    FListener = LoopbackListener(Port);
    FThread = std::thread([this] {
      // The TCP connection only gives the client its socket; the pair carries the session.
      FAccepted = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (FAccepted < 0) return;
      Failure = Serve();
      Done = true;
    });
  }
  ~TBlockingRenegotiatingServer() {
    ShutDown();
    FThread.join();
    for (int fd : {FListener, FAccepted.load(), FPair[0], FPair[1]})
      if (fd >= 0) close(fd);
  }
  TBlockingRenegotiatingServer(const TBlockingRenegotiatingServer&) = delete;
  TBlockingRenegotiatingServer& operator=(const TBlockingRenegotiatingServer&) = delete;

  // The client's socket number aClientSocket becomes the client's end of the pair.
  void TakeOver(int aClientSocket) {
    dup3(FPair[0], aClientSocket, O_CLOEXEC);
    close(FPair[0]);
    FPair[0] = -1;
  }
  // Releases a server thread blocked in its socket.
  void ShutDown() {
    shutdown(FListener, SHUT_RDWR);
    shutdown(FPair[1], SHUT_RDWR);
  }

  Word Port = 0;
  // The client's writer, which the server waits to see held in a send.
  std::atomic<long> WriterTid{0};
  // Set by the server thread before Done.
  std::atomic<bool> Done{false};
  std::string Failure;
  bool ReceivedAll = false;

 private:
  std::string Serve() {
    const int socket = FPair[1];
    TMemoryTLSServer tls(FOptions);
    auto flush = [&] {
      const TBytes8 out = tls.Take();
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = send(socket, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      return true;
    };
    // Whole records only: the library puts a new handshake off while it holds part of one.
    TBytes8 raw;
    auto receive = [&] {
      TBytes8 in(65536);
      const ssize_t n = recv(socket, in.data(), in.size(), 0);
      if (n <= 0) return false;
      raw.insert(raw.end(), in.begin(), in.begin() + n);
      size_t whole = 0;
      while (raw.size() >= whole + 5 && raw.size() >= whole + 5 + (raw[whole + 3] << 8 | raw[whole + 4]))
        whole += 5 + (raw[whole + 3] << 8 | raw[whole + 4]);
      const TBytes8 records(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(whole));
      raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(whole));
      return tls.Feed(records) && flush();
    };
    while (!tls.Done)
      if (!receive()) return "the handshake failed";
    std::string piece(16384, '\0');
    size_t written = 0;
    for (size_t round = 0; round < cRounds; ++round) {
      if (round == 1) {
        WaitUntil([&] { return WriterTid.load() != 0; });
        WaitUntilParked(WriterTid.load(), SocketWaits(), 10000 * cSlowBuildFactor);
        tls.Renegotiate();
        if (!flush()) return "the renegotiation request was not sent";
      }
      while (written < (round + 1) * cPiece) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(PatternByte(written + i, cFromServer));
        tls.Write(piece);
        written += piece.size();
        if (!flush()) return "a write failed after " + std::to_string(written);
      }
      while (tls.Received.size() < (round + 1) * cPiece || tls.Handshaking())
        if (!receive()) return "a read failed after " + std::to_string(tls.Received.size());
    }
    tls.Close();
    flush();
    ReceivedAll = tls.Received.size() == cTotal;
    for (size_t i = 0; ReceivedAll && i < cTotal; ++i)
      ReceivedAll = static_cast<uint8_t>(tls.Received[i]) == PatternByte(i, cFromClient);
    return {};
  }

  TMemoryServerOptions FOptions;
  int FPair[2] = {-1, -1};
  int FListener = -1;
  std::atomic<int> FAccepted{-1};
  std::thread FThread;
};

}  // namespace

// The server above asks for its new handshake while the client's writer is held in a send: the
// client's reader answers without waiting for that send, so the server's piece gets read, the
// server reads again, and both directions finish. Were the answer to wait for the send, each
// side would wait on the other for ever (the bound ends the test then, and the sockets are shut
// down to release the threads).
TEST(SChannelHandler, ARenegotiationDuringLargeWritesBothWaysCompletes) {
  using TServer = TBlockingRenegotiatingServer;
  TServer server;
  TSChannelClient client;
  client.Handler->SetPassThrough(true);
  client.Connect(server.Port);
  const int clientSocket = static_cast<int>(client.Handler->Binding()->Handle());
  server.TakeOver(clientSocket);
  PSSLInfo session = SChannelStart(client.Handler->Binding(), nullptr, "localhost", tls1_2, nullptr, 10000);
  ASSERT_NE(session, nullptr) << SChannelLastError();
  std::atomic<bool> writerDone{false}, readerDone{false};
  std::string writerFailure, readerFailure;
  std::thread writer([&] {
    server.WriterTid = CurrentTid();
    std::vector<uint8_t> piece(65536);
    for (size_t written = 0; written < TServer::cTotal; written += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternByte(written + i, TServer::cFromClient);
      if (SChannelWrite(session, piece.data(), static_cast<Integer>(piece.size())) != static_cast<Integer>(piece.size())) {
        writerFailure = "a write failed after " + std::to_string(written) + ": " + SChannelLastError();
        break;
      }
    }
    writerDone = true;
  });
  std::thread reader([&] {
    std::vector<uint8_t> piece(65536);
    size_t read = 0;
    while (read < TServer::cTotal && readerFailure.empty()) {
      const Integer n = SChannelRead(session, piece.data(), static_cast<Integer>(piece.size()));
      if (n <= 0) {
        readerFailure = "a read failed after " + std::to_string(read) + ": " + SChannelLastError();
        break;
      }
      for (size_t i = 0; i < static_cast<size_t>(n) && readerFailure.empty(); ++i)
        if (piece[i] != PatternByte(read + i, TServer::cFromServer)) readerFailure = "byte " + std::to_string(read + i) + " differs";
      read += static_cast<size_t>(n);
    }
    readerDone = true;
  });
  // Done in a second or two; two waiting on each other never are.
  const bool finished =
      WaitUntil([&] { return writerDone && readerDone && server.Done; }, 30000 * cSlowBuildFactor);
  EXPECT_TRUE(finished) << "the client's reader and writer and the server still wait on each other";
  if (!finished) {
    shutdown(clientSocket, SHUT_RDWR);
    server.ShutDown();
  }
  writer.join();
  reader.join();
  if (finished) {
    EXPECT_EQ(writerFailure, "");
    EXPECT_EQ(readerFailure, "");
    EXPECT_EQ(server.Failure, "");
    EXPECT_TRUE(server.ReceivedAll);
  }
  SChannelFree(session);
}
