// Arbitrary bytes as the reply an HTTP client reads: status lines, header blocks, every body
// framing (length, chunks with sizes, extensions and trailers, multipart boundaries, until the
// close), redirects and authentication rounds, XML and HTML bodies. The first byte picks the
// client's options; the reply is served in small uneven pieces from memory. None may crash,
// hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_client.h"
#include "transport/socket/socket_handle.h"

using namespace vrn;

namespace {

// A transport that delivers the fuzz bytes once and then reports the peer's close; writes go
// nowhere.
class TMemoryReplyIOHandler : public TIdIOHandler {
 public:
  explicit TMemoryReplyIOHandler(std::string AData) : FData(std::move(AData)) {}
  void Open() override {
    TIdIOHandler::Open();
    FTransport = true;
  }
  void Close() override {
    FTransport = false;
    TIdIOHandler::Close();
  }
  void CheckForDisconnect(bool ARaise, bool AIgnoreBuffer) override {
    if (!ClosedGracefully() && FTransport) return;
    if (Opened()) Close();
    if (ARaise && (AIgnoreBuffer || InputBufferIsEmpty())) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  }
  Integer CheckIOResult(Integer ALastResult) override { return ALastResult; }
  [[noreturn]] void RaiseIOError(Integer) override { throw EIdConnClosedGracefully(RSConnectionClosedGracefully); }
  bool Readable(Integer) override { return true; }

 protected:
  Integer ReadDataFromSource(TIdBytes& VBuffer) override {
    size_t n = std::min({VBuffer.size(), FData.size() - FPos, 1 + (FPos * 131) % 97});
    std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(FPos), n, VBuffer.begin());
    FPos += n;
    return static_cast<Integer>(n);
  }
  Integer WriteDataToTarget(const TIdBytes&, Integer, Integer ALength) override { return ALength; }
  bool TransportAvailable() override { return FTransport; }

 private:
  std::string FData;
  size_t FPos = 0;
  bool FTransport = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  TOwned<TMemoryReplyIOHandler> handler(
      Make<TMemoryReplyIOHandler>(std::string(reinterpret_cast<const char*>(data + 1), size - 1)));
  {
    TOwned<TIdHTTP> http = MakeOwned<TIdHTTP>(nullptr);
    http->SetIOHandler(handler.get());
    http->HandleRedirects = options & 1;
    if (options & 2) {
      http->HTTPOptions.Include(hoInProcessAuth);
      http->Request()->Username = "u";
      http->Request()->Password = "p";
    }
    if (options & 4) http->OnChunkReceived = [](TObject*, TIdBytes& AChunk) { AChunk.resize(AChunk.size() / 2); };
    if (options & 8) http->MaxHeaderLines = 3;
    if (options & 64) http->HTTPOptions += {hoNoProtocolErrorException, hoWantProtocolErrorContent};
    if (options & 128) http->HTTPOptions.Include(hoWaitForUnexpectedData);
    TMemoryStream body;
    try {
      if (options & 16) http->Head("http://fuzz.test/x");
      else http->Get("http://fuzz.test/x", (options & 32) ? nullptr : &body);
    } catch (const Exception&) {
      // Refusing a bad reply with one of our exceptions is what the client is for.
    }
    http->SetIOHandler(nullptr);
  }
  return 0;
}
