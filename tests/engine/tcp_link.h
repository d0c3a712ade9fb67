// WebSocket connections over real loopback TCP for the binding tests: a server connection on a
// TIdTCPServer context (read by the context's thread) and a client connection on a TIdTCPClient
// (read by a thread of the link), with the smallest RFC 6455 handshake a server and a client
// would run. Every wait is bounded.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "engine/handshake.h"
#include "engine/pack_helpers.h"
#include "engine/ws_connection_tcp.h"
#include "transport/tcp/tcp_client.h"
#include "transport/tcp/tcp_server.h"

namespace vrn::test {

class TTCPTestConnection : public TvrnWSConnection_Net {
 public:
  explicit TTCPTestConnection(bool aServer) : FServer(aServer) {
    Masked = !aServer;
    Extensions()->SetMode(aServer ? appServer : appClient);
  }
  VRN_CLASSNAME(TTCPTestConnection)

  std::string URL() override { return "/test"; }
  bool Server() const { return FServer; }
  using TvrnWSConnection_Net::SetEnabled;

  // The client's upgrade request, offering the enabled extensions, with aHeaders added; aExtra
  // follows it in the same write.
  void SendUpgrade(const std::vector<std::string>& aHeaders = {}, const TIdBytes& aExtra = {}) {
    FKey = EncodeBase64Text(std::string(16, 'k'), false);
    std::string request = "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " + FKey + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const std::string& line : ExtensionLines()) request += line + "\r\n";
    for (const std::string& line : aHeaders) request += line + "\r\n";
    request += "\r\n";
    TIdBytes bytes(request.begin(), request.end());
    bytes.insert(bytes.end(), aExtra.begin(), aExtra.end());
    WriteBuffered(bytes);
  }

  // The server answers a complete upgrade request, the client takes the 101 reply.
  void DoHandshake() override {
    ++Handshakes;
    std::string head = TakeHead();
    if (head.empty()) return;
    if (FServer) {
      Extensions()->DecodeExtensions(HeaderValue(head, "Sec-WebSocket-Extensions"));
      std::vector<std::string> lines = {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                        "Sec-WebSocket-Accept: " +
                                            TvrnWSHandshake::GetSecWebSocketAccept(HeaderValue(head, "Sec-WebSocket-Key"))};
      for (const std::string& line : ExtensionLines()) lines.push_back(line);
      WriteInOneBuffer([&] {
        for (const std::string& line : lines) WriteLine(line);
        WriteLine("");
      });
    } else {
      if (HeaderValue(head, "Sec-WebSocket-Accept") != TvrnWSHandshake::GetSecWebSocketAccept(FKey))
        throw TvrnWSException("bad handshake reply: " + head);
      Extensions()->DecodeExtensions(HeaderValue(head, "Sec-WebSocket-Extensions"));
    }
    SetTransport(trpRFC6455);
    SetEnabled(true);
  }

  // Calls of the handshake and of the read loop (DoRead) so far.
  std::atomic<int> Handshakes{0};
  std::atomic<int> Reads{0};

 protected:
  void DoAfterRead() override {
    ++Reads;
    TvrnWSConnection_Net::DoAfterRead();
  }

 private:
  std::vector<std::string> ExtensionLines() {
    TStringList lines;
    Extensions()->WriteHeader(&lines);
    return lines.ToStringArray();
  }
  // The head in the input (up to its empty line, taken out). A head that has only partly
  // arrived is completed from the socket, each wait up to ReadTimeOut; "" when the rest does
  // not come (the next call goes on).
  std::string TakeHead() {
    TInputLock lock(*this);
    TIdBuffer* input = lock.InputBuffer();
    if (!input) return {};
    const std::string blank = "\r\n\r\n";
    Integer from = 0;
    for (;;) {
      Integer end = input->Size() > from ? input->IndexOf(blank, from) : -1;
      if (end >= 0) return input->ExtractToString(end + 4);
      // Only the last bytes can begin a blank line that more input completes.
      from = std::max<Integer>(input->Size() - 3, 0);
      if (!WaitForMoreData(ReadTimeOut)) return {};
    }
  }
  static std::string HeaderValue(const std::string& aHead, const std::string& aName) {
    size_t at = aHead.find("\r\n" + aName + ": ");
    if (at == std::string::npos) return {};
    size_t start = at + aName.size() + 4;
    return aHead.substr(start, aHead.find("\r\n", start) - start);
  }

  bool FServer;
  std::string FKey;
};

using TTCPTestConnectionPtr = std::shared_ptr<TTCPTestConnection>;

// What the reading side of a connection ended with.
struct TReaderEnd {
  std::mutex Lock;
  std::exception_ptr Error;
  std::atomic<bool> Done{false};
  void Fail(std::exception_ptr aError) {
    std::lock_guard<std::mutex> g(Lock);
    if (!Error) Error = aError;
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(Lock);
    if (!Error) return {};
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// After its own close a side keeps reading (and discarding) until the peer ends the TCP
// connection, so that its close frame is not cut off by a reset; then it drops the transport.
inline void FinishConnection(TTCPTestConnection& aConnection) {
  uint64_t start = GetTickCount64();
  while (aConnection.Active() && GetTickCount64() - start < 2000)
    if (aConnection.WaitForData(10)) aConnection.ClearInputBuffer();
  aConnection.DisconnectPeer();
}

// Close(aCloseCode) for tests that check what the peer saw. The transport looks for the peer's
// end after every send, so when a quick peer has already answered and ended the TCP connection
// (which the closing side's reader notices), a close frame that went out is reported as failed.
inline void SendClose(TvrnWSConnection& aConnection, Integer aCloseCode) {
  try {
    aConnection.Close(aCloseCode);
  } catch (const TvrnWSException&) {
  }
}

// A server and a client; the setup members, set before Open, adjust both sides.
struct TTCPLink {
  TTCPLink() {
    TIdStack::IncUsage();
    TCPServer.reset(Make<TIdTCPServer>(nullptr));
    TIdSocketHandle* binding = TCPServer->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    TCPServer->OnConnect = [this](TIdContext* AContext) {
      TTCPTestConnectionPtr connection = MakeShared<TTCPTestConnection>(true);
      if (ServerSetup) ServerSetup(*connection);
      connection->SetTCPConnection(AContext->Connection());
      std::lock_guard<std::mutex> g(Lock);
      Server = connection;
    };
    TCPServer->OnExecute = [this](TIdContext*) {
      TTCPTestConnectionPtr connection = ServerConnection();
      try {
        if (!connection->ReadPass(true, 10)) FinishConnection(*connection);
      } catch (...) {
        ServerEnd.Fail(std::current_exception());
        connection->DisconnectPeer();
      }
    };
    TCPServer->OnDisconnect = [this](TIdContext*) {
      TTCPTestConnectionPtr connection = ServerConnection();
      // A drop between two read passes ends the context's loop before a pass saw it: one more
      // pass lets the connection see how it ended, as its reader would have.
      if (!connection->Disconnected()) {
        try {
          connection->ReadPass(true, 10);
        } catch (...) {
          ServerEnd.Fail(std::current_exception());
        }
      }
      // The context frees its TCP connection next.
      connection->SetTCPConnection(nullptr);
      ServerEnd.Done = true;
    };
  }

  // Starts the server, connects the client and completes the handshake; false when the
  // handshake did not complete.
  bool Open() {
    TCPServer->SetActive(true);
    Port = TCPServer->Bindings()->Items(0)->Port();
    TCPClient.reset(Make<TIdTCPClient>(nullptr));
    TCPClient->SetHost("127.0.0.1");
    TCPClient->SetPort(Port);
    if (TCPClientSetup) TCPClientSetup(*TCPClient);
    TCPClient->Connect();
    Client = MakeShared<TTCPTestConnection>(false);
    if (ClientSetup) ClientSetup(*Client);
    Client->SetTCPConnection(TCPClient.get());
    Client->SendUpgrade(UpgradeHeaders);
    ClientReader = std::thread([this] {
      try {
        while (Client->ReadPass(false, 10)) {
        }
        if (Client->MustDisconnect()) Client->DisconnectPeer();
        else FinishConnection(*Client);
      } catch (...) {
        ClientEnd.Fail(std::current_exception());
        Client->DisconnectPeer();
      }
      ClientEnd.Done = true;
    });
    return WaitUntil([this] { return Client->Enabled() && ServerConnection() && ServerConnection()->Enabled(); }, 5000);
  }

  TTCPTestConnectionPtr ServerConnection() {
    std::lock_guard<std::mutex> g(Lock);
    return Server;
  }
  // Both readers have ended.
  bool Ended(uint32_t aTimeoutMs = 10000) {
    return WaitUntil([this] { return ClientEnd.Done && ServerEnd.Done; }, aTimeoutMs);
  }

  ~TTCPLink() {
    if (Client) Client->SetMustDisconnect(true);
    if (ClientReader.joinable()) ClientReader.join();
    if (Client) Client->SetTCPConnection(nullptr);
    TCPServer.reset();
    TCPClient.reset();
    TIdStack::DecUsage();
  }

  // Run on each new connection before it is bound, and on the TCP client before it connects.
  std::function<void(TTCPTestConnection&)> ServerSetup;
  std::function<void(TTCPTestConnection&)> ClientSetup;
  std::function<void(TIdTCPClient&)> TCPClientSetup;
  // Extra lines of the client's upgrade request.
  std::vector<std::string> UpgradeHeaders;
  TOwned<TIdTCPServer> TCPServer;
  TOwned<TIdTCPClient> TCPClient;
  Word Port = 0;
  TTCPTestConnectionPtr Client;
  TReaderEnd ClientEnd;
  TReaderEnd ServerEnd;

 private:
  std::mutex Lock;
  TTCPTestConnectionPtr Server;
  std::thread ClientReader;
};

}  // namespace vrn::test
