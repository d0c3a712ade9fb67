// An I/O handler over bytes in memory, for driving the HTTP server's request loop without a
// socket: reads hand out the input in pieces of a chosen size and then report the peer's close;
// writes are collected. Readiness waits never block, so a run ends when the input does.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "http/http_server.h"
#include "transport/io/io_handler.h"
#include "transport/socket/socket_handle.h"
#include "transport/socket/stack.h"
#include "transport/tcp/scheduler.h"

namespace vrn::test {

class TMemoryIOHandler : public TIdIOHandler {
 public:
  explicit TMemoryIOHandler(TComponent* AOwner = nullptr) : TIdIOHandler(AOwner) {}
  VRN_CLASSNAME(TMemoryIOHandler)

  std::string Input;
  size_t Piece = 0;  // 0: everything in one read
  std::string Output;

  bool Connected() override { return Opened() && (!ClosedGracefully() || !InputBufferIsEmpty()); }
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
    if (ClosedGracefully() && Opened()) Close();
    if ((ClosedGracefully() || !Opened()) && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
      throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  }
  Integer CheckIOResult(Integer ALastResult) override { return ALastResult; }
  [[noreturn]] void RaiseIOError(Integer AError) override { throw EIdSocketError(AError, "I/O error"); }
  bool Readable(Integer) override { return true; }

 protected:
  Integer ReadDataFromSource(TIdBytes& VBuffer) override {
    if (FPos >= Input.size()) {
      SetClosedGracefully(true);
      return 0;
    }
    size_t n = std::min({Input.size() - FPos, VBuffer.size(), Piece ? Piece : Input.size()});
    std::memcpy(VBuffer.data(), Input.data() + FPos, n);
    FPos += n;
    return static_cast<Integer>(n);
  }
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override {
    Output.append(reinterpret_cast<const char*>(ABuffer.data()) + AOffset, static_cast<size_t>(ALength));
    return ALength;
  }
  bool TransportAvailable() override { return Opened(); }

 private:
  size_t FPos = 0;
};

// A server whose request loop can be run on a memory connection.
class TLoopServer : public TIdHTTPServer {
 public:
  explicit TLoopServer(TComponent* AOwner = nullptr) : TIdHTTPServer(AOwner) {}
  // Runs the request loop over AInput (in pieces of APiece bytes); returns what was written.
  // Exceptions that end the loop are the loop's normal way out and are swallowed here.
  std::string Run(const std::string& AInput, size_t APiece = 0) {
    auto* io = Make<TMemoryIOHandler>(nullptr);
    io->Input = AInput;
    io->Piece = APiece;
    io->Open();
    TOwned<TIdTCPConnection> connection(Make<TIdTCPConnection>(nullptr));
    connection->SetIOHandler(io);
    connection->SetManagedIOHandler(true);
    TIdContext context(connection.get(), nullptr, nullptr);
    context.SetOwnsConnection(false);
    try {
      ExecuteContext(&context);
    } catch (const std::exception&) {
    }
    return io->Output;
  }
};

}  // namespace vrn::test
