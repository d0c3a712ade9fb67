// Arbitrary bytes as the first thing a client sends a server: the HTTP/2 preface check, the
// request-head collector (an HTTP head up to its empty line, or a short burst of anything
// else, within the size limit), the head read again line by line, and where an HTTP/1 request
// of those bytes stands for the completion-port request loop. None may crash, hang or read out
// of bounds.
//
// The first byte is the size of the pieces the rest arrives in (0: all at once), the second
// the head's size limit in units of 64 bytes (0: the default).
#include <cstddef>
#include <cstdint>
#include <string>

#include "../http/memory_io_handler.h"
#include "server/request_head.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A server connection whose TCP connection reads aInput from memory in pieces of aPiece bytes.
struct TMemoryServerConnection {
  TMemoryServerConnection(const std::string& aInput, size_t aPiece) {
    auto* io = Make<TMemoryIOHandler>(nullptr);
    io->Input = aInput;
    io->Piece = aPiece;
    io->Open();
    TCP.reset(Make<TIdTCPConnection>(nullptr));
    TCP->SetIOHandler(io);
    TCP->SetManagedIOHandler(true);
    Connection = MakeShared<TvrnWSConnectionServer>();
    Connection->ReadTimeOut = 0;
    Connection->SetTCPConnection(TCP.get());
  }
  ~TMemoryServerConnection() { Connection->SetTCPConnection(nullptr); }
  TOwned<TIdTCPConnection> TCP;
  TvrnWSConnectionServerPtr Connection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0];
  const Int64 limit = data[1] ? Int64(data[1]) * 64 : 1024000;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  TIdHTTPRequestLimits limits;
  limits.MaxHead = limit;
  limits.MaxLines = 64;
  limits.MaxBody = 1 << 16;
  (void)HTTPRequestProgress(reinterpret_cast<const Byte*>(input.data()), input.size(), limits);

  try {
    TMemoryServerConnection preface(input, piece);
    (void)HTTP2PrefaceState(*preface.Connection);

    TMemoryServerConnection head(input, piece);
    Integer length = 0;
    const TvrnHeadState state = CollectRequestHead(*head.Connection, {limit, 0, 1000}, nullptr, length);
    (void)head.Connection->HeadersRequest()->Text();
    if (state == hsComplete) {
      CaptureRequestHead(*head.Connection);
      (void)head.Connection->HeadersRequest()->Text();
    }
  } catch (const Exception&) {
    // Reading the head again may meet the end of the input.
  }
  return 0;
}
