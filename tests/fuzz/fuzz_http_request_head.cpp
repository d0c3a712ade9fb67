// Arbitrary bytes as what a client sends the HTTP server: request lines, header blocks and
// whatever body they announce, through the whole request loop (keep-alive on, so pipelined
// requests follow each other), fed in pieces. The application handler reads every parsed part
// (parameters, cookies, ranges, dates, credentials). Nothing may crash, hang or read out of
// bounds; bad input ends in a refusal or an exception that closes the connection.
//
// The first byte is the size of the pieces the rest is fed in (0: all at once).
#include <cstddef>
#include <cstdint>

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
  server->MaximumHeaderLineCount = 64;
  server->MaximumHeaderSize = 1 << 14;
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    std::string seen = Rq->Document + Rq->Params()->Text() + Rq->Range() + Rq->AuthUsername;
    for (int i = 0; i < Rq->Cookies()->Count(); ++i) seen += Rq->Cookies()->GetCookie(i)->ClientCookie();
    if (Rq->PostStream()) seen += std::to_string(Rq->PostStream()->Size());
    Rs->ContentText = seen.substr(0, 64);
  };
  server->OnCommandOther = server->OnCommandGet;
  server->Run(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  return 0;
}
