// Outgoing connections on the completion-port engine: a handler from a completion-port server
// handler's MakeClientIOHandler connects through the engine's port, its passes run on the
// engine's workers, and it talks to a line-echo server in the clear or over TLS (verifying the
// server; writes made before the handshake is over follow it). A server the client does not
// trust ends the connection with the library's reason in the task's error hook.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/wait_until.h"
#include "tls/iocp_ssl_io_handler.h"
#include "tls/tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// What a client connection's passes saw.
struct TClientSeen {
  std::mutex Lock;
  std::string FReceived;
  std::string Error;
  std::atomic<bool> OffTheWorker{false};
  std::atomic<bool> Ended{false};
  // The task is freed last, after the after-run step and the error hook: only then is what
  // the connection saw complete.
  std::atomic<bool> Gone{false};
};

// Writes its line in the first pass (the connect's) and collects what comes back; owns the
// connection's handler, which goes with it on the connection's worker.
class TLineTask : public TIdTask {
 public:
  TLineTask(TIdYarn* AYarn, TvrnNet_IOHandler_IOCP* AHandler, TClientSeen& ASeen)
      : TIdTask(AYarn), FHandler(AHandler), FSeen(ASeen) {
    SetData(AHandler);
  }
  ~TLineTask() override { FSeen.Gone = true; }

 protected:
  bool RunPass() override {
    if (!TvrnNet_IOCP_Engine::CurrentWorker()) FSeen.OffTheWorker = true;
    if (!FSent) {
      FSent = true;
      FHandler->Write(std::string("over the port\n"));
    }
    if (!FHandler->InputBufferIsEmpty()) {
      std::lock_guard<std::mutex> g(FSeen.Lock);
      FSeen.FReceived += FHandler->InputBuffer()->ExtractToString(-1, Shared8BitEncoding());
      // The whole line is back: the client ends the connection, on its worker (the handler
      // goes with the connection there).
      if (FSeen.FReceived.find('\n') != std::string::npos) FHandler->Close();
    }
    return true;
  }
  void HandleRunError(Exception& AException) override {
    std::lock_guard<std::mutex> g(FSeen.Lock);
    FSeen.Error = AException.Message();
  }
  void FinishRun() override { FSeen.Ended = true; }

 private:
  TvrnNet_IOHandler_IOCP* FHandler;
  TClientSeen& FSeen;
  bool FSent = false;
};

TEST(IOCPClient, ConnectsThroughThePortInTheClearAndOverTLS) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    bool TLS;
    std::string TrustedCA;  // empty: in the clear
    bool Echoes;
  } cases[] = {
      {"in the clear", false, "", true},
      {"over TLS", true, certs.CA, true},
      {"over TLS to a server it does not trust", true, certs.Stranger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTLSEchoServer server;
    if (!c.TLS) server.Server->OnConnect = nullptr;
    const Word port = server.Start();
    TOwned<TvrnIdSchedulerOfIOCP> scheduler = MakeOwned<TvrnIdSchedulerOfIOCP>(nullptr);
    TOwned<TIdServerIOHandler> serverHandler;
    if (c.TLS) {
      auto* handler = Make<TvrnIdServerIOHandlerIOCPOpenSSL>(nullptr);
      handler->IOCPThreads = 2;
      handler->WorkOpThreads = 2;
      serverHandler.reset(handler);
    } else {
      auto* handler = Make<TvrnIdServerIOHandlerIOCP>(nullptr);
      handler->IOCPThreads = 2;
      handler->WorkOpThreads = 2;
      serverHandler.reset(handler);
    }
    TIdYarn* yarn = scheduler->AcquireYarn();
    auto* client = static_cast<TvrnNet_IOHandler_IOCP*>(serverHandler->MakeClientIOHandler(yarn));
    ASSERT_NE(client, nullptr);
    TClientSeen seen;
    scheduler->StartYarn(yarn, new TLineTask(yarn, client, seen));
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    if (c.TLS) {
      auto* tls = dynamic_cast<TvrnNet_IOHandler_IOCP_OpenSSL*>(client);
      ASSERT_NE(tls, nullptr);
      tls->SSLOptions()->SetMethod(sslvSSLv23);
      tls->SSLOptions()->RootCertFile = c.TrustedCA;
      tls->SSLOptions()->VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
      tls->SetPassThrough(false);
    }
    client->Open();
    EXPECT_TRUE(WaitUntil([&] { return seen.Gone.load(); }, 10000));
    EXPECT_TRUE(seen.Ended.load());
    {
      std::lock_guard<std::mutex> g(seen.Lock);
      if (c.Echoes) EXPECT_EQ(seen.FReceived, "over the port\r\n") << seen.Error;
      else EXPECT_NE(seen.Error.find("certificate verify failed"), std::string::npos) << seen.Error;
    }
    EXPECT_TRUE(WaitUntil([&] { return scheduler->ActiveYarns()->IsEmpty(); }, 10000));
    EXPECT_FALSE(seen.OffTheWorker.load());
    scheduler.reset();
    serverHandler.reset();
  }
}

// An outgoing connection's session asks its handler: the key's password reaches the server
// handler's password event (which MakeClientIOHandler binds), and the handler's verify event
// judges each certificate of the server's chain, over the library's verdict either way.
TEST(IOCPClient, PasswordAndVerifyEventsReachTheOutgoingSession) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    std::string TrustedCA;
    bool Verdict;  // the verify event's answer
    bool Echoes;
  } cases[] = {
      {"a trusted server the event accepts", certs.CA, true, true},
      {"a trusted server the event refuses", certs.CA, false, false},
      {"a server nobody trusts that the event accepts", certs.Stranger, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTLSEchoServer server;
    const Word port = server.Start();
    TOwned<TvrnIdSchedulerOfIOCP> scheduler = MakeOwned<TvrnIdSchedulerOfIOCP>(nullptr);
    TOwned<TvrnIdServerIOHandlerIOCPOpenSSL> serverHandler(Make<TvrnIdServerIOHandlerIOCPOpenSSL>(nullptr));
    serverHandler->IOCPThreads = 2;
    serverHandler->WorkOpThreads = 2;
    std::atomic<int> passwordAsked{0};
    serverHandler->OnGetPassword = [&](std::string& aPassword) {
      ++passwordAsked;
      aPassword = "secret";
    };
    TIdYarn* yarn = scheduler->AcquireYarn();
    auto* client = static_cast<TvrnNet_IOHandler_IOCP_OpenSSL*>(serverHandler->MakeClientIOHandler(yarn));
    TClientSeen seen;
    scheduler->StartYarn(yarn, new TLineTask(yarn, client, seen));
    std::atomic<int> checked{0};
    client->OnVerifyPeer = [&](TIdX509*, bool, Integer, Integer) {
      ++checked;
      return c.Verdict;
    };
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    client->SSLOptions()->SetMethod(sslvSSLv23);
    client->SSLOptions()->RootCertFile = c.TrustedCA;
    client->SSLOptions()->VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
    // Its own certificate and key in a PKCS#12 file whose password only the event knows.
    client->SSLOptions()->CertFile = certs.PFX;
    client->SSLOptions()->KeyFile = certs.PFX;
    client->SetPassThrough(false);
    client->Open();
    EXPECT_GE(passwordAsked.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return seen.Gone.load(); }, 10000));
    EXPECT_TRUE(seen.Ended.load());
    EXPECT_GE(checked.load(), 1);
    {
      std::lock_guard<std::mutex> g(seen.Lock);
      if (c.Echoes) EXPECT_EQ(seen.FReceived, "over the port\r\n") << seen.Error;
      else EXPECT_NE(seen.Error.find("certificate verify failed"), std::string::npos) << seen.Error;
    }
    EXPECT_TRUE(WaitUntil([&] { return scheduler->ActiveYarns()->IsEmpty(); }, 10000));
    scheduler.reset();
    serverHandler.reset();
  }
}

}  // namespace
