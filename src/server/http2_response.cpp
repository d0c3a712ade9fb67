/*
 * Adapts an HTTP response to the HTTP/2 writer's interface, listing its headers and handing over
 * its body as bytes or as a stream.
 */
#include "server/http2_response.h"

#include <algorithm>

#include "http/cookies.h"

namespace vrn {

void TvrnHTTP2ResponseInfo::GetHeaderLines(TStrings& aLines) {
  FResponse.BuildRawHeaders();
  TIdHeaderList* raw = FResponse.RawHeaders();
  for (int i = 0; i < raw->Count(); ++i) aLines.Add(raw->Get(i));
  TIdCookies* cookies = FResponse.Cookies();
  // The name is lower-case because HTTP/2 forbids upper-case header names.
  for (int i = 0; cookies && i < cookies->Count(); ++i) aLines.Add("set-cookie: " + cookies->GetCookie(i)->CookieText());
}

bool TvrnHTTP2ResponseInfo::TakeContent(TIdBytes& aBody, TOwned<TStream>& aSource, Int64& aSize) {
  aBody.clear();
  aSource.reset();
  aSize = 0;
  if (!FResponse.ContentText.empty()) {
    aBody = BytesOf(FResponse.ContentText);
    return true;
  }
  const bool owned = FResponse.FreeContentStream;
  TStream* stream = FResponse.TakeContentStream();
  if (!stream) return false;
  const Int64 size = std::max<Int64>(stream->Size(), 0);
  // The handler may have left the position anywhere; the body starts at the first byte.
  stream->SetPosition(0);
  if (owned) {
    aSource.reset(stream);
    aSize = size;
    return true;
  }
  aBody.resize(static_cast<size_t>(size));
  if (size > 0) stream->ReadBuffer(aBody.data(), size);
  return true;
}

}  // namespace vrn
