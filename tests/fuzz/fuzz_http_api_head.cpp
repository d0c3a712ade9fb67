// Arbitrary bytes as what a client sends the HTTP listener: the head is looked for as the bytes
// arrive in pieces, its first bytes judged, parsed, its target cooked and its Host read, the
// request laid out as a receive lays it out, and what follows the head decoded as a chunked body.
// Nothing may crash, over-read or loop; every view and every pointer of the laid-out record stays
// inside its text.
//
// The first byte is the size of the pieces the rest arrives in (0: all at once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http_server_api_internal.h"
#include "platform/http_server_api_parser.h"

using namespace vrn;
using namespace vrn::httpapi;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

bool Inside(std::string_view AView, const std::string& AText) {
  return AView.empty() || (AView.data() >= AText.data() && AView.data() + AView.size() <= AText.data() + AText.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The head's end, found once as the bytes come in pieces.
  std::string seen;
  size_t scan = 0;
  size_t end = 0;
  for (size_t at = 0; at < input.size() && end == 0;) {
    const size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
    seen.append(input, at, n);
    at += n;
    end = FindHeadEnd(seen, scan);
    Check(scan <= seen.size());
  }
  if (end == 0 || end > cMaxHeadBytes) return 0;
  Check(end <= seen.size());

  auto conn = std::make_shared<TConn>();
  TConn& c = *conn;
  c.HeadText = input.substr(0, end);
  // The early refusal of what cannot begin a request never refuses a head the parser takes
  // (one whose method is longer than any in use aside).
  const bool couldBegin = CouldBeRequestStart(c.HeadText);
  if (ParseRequestHead(c.HeadText, c.Head) != hvOk) return 0;
  Check(couldBegin || c.Head.Method.size() > 32);
  Check(Inside(c.Head.Method, c.HeadText) && Inside(c.Head.Target, c.HeadText));
  for (size_t i = 0; i < c.Head.Fields.size(); ++i) {
    const THeadField& f = c.Head.Fields[i];
    Check(Inside(f.Name, c.HeadText) && Inside(f.Value, c.HeadText));
    if (f.KnownId >= 0) Check(c.Head.Known[f.KnownId] >= 0 && c.Head.Known[f.KnownId] <= static_cast<int>(i));
  }
  std::string query;
  const std::string path = CookedPath(c.Head.Target, query);
  Check(!path.empty() && path[0] == '/');
  Check(path.find("/../") == std::string::npos && path.find("/./") == std::string::npos);
  const int host = c.Head.Known[HttpHeaderHost];
  const std::string hostName = host >= 0 ? HostOfField(c.Head.Fields[host].Value) : "127.0.0.1";

  // The record a receive lays out, in a buffer of exactly the size it asks for.
  c.Endpoint = std::make_shared<TEndpoint>();
  c.CookedUrl = "http://" + hostName + ":80";
  c.CookedHostLength = static_cast<uint16_t>(c.CookedUrl.size() - 7);
  c.CookedPathLength = static_cast<uint16_t>(path.size());
  c.CookedQueryLength = static_cast<uint16_t>(query.size());
  c.CookedUrl += path + query;
  const size_t layout = RequestLayoutSize(c);
  std::vector<uint64_t> buffer((layout + 7) / 8);
  auto* request = reinterpret_cast<HTTP_REQUEST_V2*>(buffer.data());
  LayOutRequest(c, request);
  const auto* begin = reinterpret_cast<const char*>(buffer.data());
  const auto* limit = begin + layout;
  auto within = [&](const char* p, size_t n) { return n == 0 || (p >= begin && p + n <= limit); };
  Check(within(request->pRawUrl, request->RawUrlLength));
  Check(within(request->CookedUrl.pFullUrl, request->CookedUrl.FullUrlLength));
  for (const HTTP_KNOWN_HEADER& k : request->Headers.KnownHeaders) Check(within(k.pRawValue, k.RawValueLength));
  for (uint16_t i = 0; i < request->Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = request->Headers.pUnknownHeaders[i];
    Check(within(u.pName, u.NameLength) && within(u.pRawValue, u.RawValueLength));
  }

  // A chunked body after the head, decoded into small pieces of room.
  if (c.Head.Chunked) {
    TChunkedDecoder decoder;
    const std::string body = input.substr(end);
    size_t at = 0;
    char out[7];
    size_t produced = 0;
    while (at < body.size() && !decoder.Done() && !decoder.Failed()) {
      size_t used = 0;
      const size_t n = decoder.Decode(body.data() + at, body.size() - at, out, sizeof out, used);
      Check(used <= body.size() - at && n <= sizeof out);
      if (used == 0 && n == 0) break;
      at += used;
      produced += n;
    }
    Check(produced <= body.size());
  }
  return 0;
}
