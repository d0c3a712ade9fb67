// The HTTP server's response object seen as an HTTP/2 response: what the engine's session
// (DoWriteHTTP2Response) needs of it, without the engine knowing the HTTP suite. The servers
// wrap each response they answer over HTTP/2 in one of these for the call.
#pragma once

#include "engine/ws_connection.h"
#include "http/http_server_objects.h"

namespace vrn {

class TvrnHTTP2ResponseInfo : public IvrnHTTP2Response {
 public:
  explicit TvrnHTTP2ResponseInfo(TIdHTTPResponseInfo& aResponse) : FResponse(aResponse) {}
  Integer ResponseNo() override { return FResponse.ResponseNo(); }
  // The raw header lines as the response builds them, then one Set-Cookie line per cookie.
  void GetHeaderLines(TStrings& aLines) override;
  // ContentText as bytes; else the content stream: one the response owned becomes the source
  // the writer reads as the windows open (a file is never read whole into memory), one it did
  // not own is copied, since its owner may free it once the handler returns.
  bool TakeContent(TIdBytes& aBody, TOwned<TStream>& aSource, Int64& aSize) override;

 private:
  TIdHTTPResponseInfo& FResponse;
};

}  // namespace vrn
