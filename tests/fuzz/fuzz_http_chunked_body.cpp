// Arbitrary bytes as a chunked request body: after a fixed request head with Transfer-Encoding
// chunked, the chunk sizes, extensions, data, line ends and trailers come from the input, and
// whatever follows them is read as the next request. A body is either taken whole (the handler
// checks its size is within the limit) or refused; nothing may crash, hang or over-read.
//
// The first byte is the size of the pieces the rest is fed in (0: all at once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../http/memory_io_handler.h"

using namespace vrn;
using namespace vrn::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0];
  TOwned<TLoopServer> server(Make<TLoopServer>(nullptr));
  server->KeepAlive = true;
  server->HeaderTimeOut = 0;
  server->ReadTimeOut = 0;
  server->MaximumBodySize = 1 << 16;
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    if (Rq->PostStream() && Rq->PostStream()->Size() > server->MaximumBodySize) std::abort();
    Rs->ContentText = "ok";
  };
  std::string input = "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  server->Run(input, piece);
  return 0;
}
