// A scripted proxy for the proxy tests: a thread that accepts connections on a loopback port the
// kernel chooses and runs a script on each one, through an accepted I/O handler whose reads end
// within five seconds. Scripts speak just enough of a proxy protocol and then play the target.
// What a script records is read by the test after Join.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transport/io/io_handler_socket.h"
#include "transport/loopback_fixture.h"
#include "transport/tcp/tcp_client.h"

namespace vrn::test {

class TScriptedProxy {
 public:
  // The script of the AIndex-th connection (from 0).
  using TScript = std::function<void(TIdIOHandlerStack* AConnection, int AIndex)>;

  explicit TScriptedProxy(TScript AScript, int AConnections = 1) : FListener(BoundHandle()) {
    FThread = std::thread([this, AScript, AConnections] {
      for (int i = 0; i < AConnections; ++i) {
        TOwned<TIdIOHandlerStack> h(Make<TIdIOHandlerStack>(nullptr));
        h->Open();  // no host: only the binding is made
        if (!FListener->Select(5000) || !h->Binding()->Accept(FListener->Handle())) {
          Failure = "no connection came";
          return;
        }
        h->AfterAccept();
        h->SetReadTimeout(5000);
        try {
          AScript(h.get(), i);
        } catch (const std::exception& e) {
          Failure = ExceptionText(e);
        }
      }
    });
  }
  ~TScriptedProxy() { Join(); }

  Word Port() const { return FListener->Port(); }
  // Waits for the scripts to end.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  // The text of an exception that escaped a script, or "no connection came".
  std::string Failure;

 private:
  std::unique_ptr<TIdSocketHandle> FListener;
  std::thread FThread;
};

// A TCP client whose own I/O handler goes through a proxy of class TProxy on 127.0.0.1; the
// client owns both. Reads end within five seconds unless a test sets less.
template <class TProxy>
struct ProxyClientTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    Client.reset(Make<TIdTCPClient>(nullptr));
    Client->SetReadTimeout(5000);
    IO = Make<TIdIOHandlerStack>(Client.get());
    Client->SetIOHandler(IO);
    Proxy = Make<TProxy>(Client.get());
    Proxy->SetHost("127.0.0.1");
    IO->SetTransparentProxy(Proxy);
  }
  void TearDown() override {
    Client.reset();
    TIdStack::DecUsage();
  }

  // The tunnel carries the target's greeting (Hello) and an echo (PlayTarget).
  void ExpectTunnel() {
    EXPECT_EQ(IO->ReadLn(), "hello from the target");
    IO->WriteLn("ping");
    EXPECT_EQ(IO->ReadLn(), "echo: ping");
  }

  TOwned<TIdTCPClient> Client;
  TIdIOHandlerStack* IO = nullptr;
  TProxy* Proxy = nullptr;
};

inline TIdBytes Bytes(std::initializer_list<int> AValues) {
  TIdBytes result;
  for (int v : AValues) result.push_back(static_cast<Byte>(v));
  return result;
}

inline TIdBytes Bytes(const std::string& AText) { return TIdBytes(AText.begin(), AText.end()); }

inline TIdBytes Join(TIdBytes A, const TIdBytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Reads exactly ACount bytes.
inline TIdBytes ReadExactly(TIdIOHandler* AConnection, Integer ACount) {
  TIdBytes result;
  if (ACount > 0) AConnection->ReadBytes(result, ACount, false);
  return result;
}

// Waits (up to five seconds) until the other side has closed the connection.
inline void WaitForClose(TIdIOHandler* AConnection) {
  const uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < 5000) {
    AConnection->CheckForDataOnSource(50);
    AConnection->InputBuffer()->Clear();
    if (!AConnection->Connected()) return;
  }
}

// The lines of a request or answer head up to its empty line, each with its CR LF.
inline std::string ReadHead(TIdIOHandler* AConnection) {
  std::string head;
  for (std::string line = AConnection->ReadLn(); !line.empty(); line = AConnection->ReadLn()) head += line + "\r\n";
  return head + "\r\n";
}

// The target's greeting, sent by the scripts right behind the proxy's last answer so that the
// client must leave it in its input buffer.
inline const TIdBytes Hello = Bytes("hello from the target\r\n");

// The target's side of a tunnel after its greeting: echoes one line.
inline void PlayTarget(TIdIOHandler* AConnection) { AConnection->WriteLn("echo: " + AConnection->ReadLn()); }

}  // namespace vrn::test
