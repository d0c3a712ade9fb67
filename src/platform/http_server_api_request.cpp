// The HTTP listener's request as a receive lays it out in the caller's buffer: the
// HTTP_REQUEST_V2, then every array, address and string it points to (see
// platform/http_server_api.h for the layout's rules).
#include <cstring>

#include "platform/http_server_api_internal.h"
#include "rtl/sysutils.h"

namespace vrn::httpapi {

namespace {

size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// Counts the fields that have no id or repeat one. LayOutRequest sends exactly these to the
// unknown array, so its test must stay the opposite of this one.
int UnknownCount(const TConn& c) {
  int n = 0;
  for (size_t i = 0; i < c.Head.Fields.size(); ++i) {
    const THeadField& f = c.Head.Fields[i];
    if (f.KnownId < 0 || c.Head.Known[f.KnownId] != static_cast<int>(i)) ++n;
  }
  return n;
}

bool HasBasicCredentials(const TConn& c) {
  const int at = c.Head.Known[HttpHeaderAuthorization];
  if (!c.Basic || at < 0) return false;
  const std::string_view v = c.Head.Fields[at].Value;
  // The value must hold something beyond the six characters of "Basic ".
  return v.size() > 6 && SameText(v.substr(0, 6), "Basic ");
}

}  // namespace

// Adds up the blocks LayOutRequest writes; a change to one must be made in the other, or the
// layout runs past its buffer. The two texts come last and need no alignment, just a byte each for
// a closing NUL.
size_t RequestLayoutSize(const TConn& c) {
  size_t size = Align8(sizeof(HTTP_REQUEST_V2));
  size += Align8(sizeof(HTTP_UNKNOWN_HEADER) * static_cast<size_t>(UnknownCount(c)));
  if (HasBasicCredentials(c)) size += Align8(sizeof(HTTP_REQUEST_INFO)) + Align8(sizeof(HTTP_REQUEST_AUTH_INFO));
  size += 2 * Align8(sizeof(TSockAddrIn6));
  size += c.HeadText.size() + 1 + c.CookedUrl.size() + 1;
  return size;
}

// Fills the buffer front to back, with at as the offset of the next free byte. VRequest needs
// RequestLayoutSize bytes, aligned for the record, and its pointers lead into the same buffer, so
// a plain copy elsewhere would still point here.
void LayOutRequest(const TConn& c, HTTP_REQUEST_V2* VRequest) {
  auto* base = reinterpret_cast<char*>(VRequest);
  size_t at = Align8(sizeof(HTTP_REQUEST_V2));
  // Zeroing gives known headers that the request lacks a null value and length 0.
  std::memset(VRequest, 0, sizeof(HTTP_REQUEST_V2));
  HTTP_REQUEST_V2& r = *VRequest;
  r.ConnectionId = c.Id;
  r.RequestId = c.RequestId;
  r.UrlContext = c.UrlContext;
  r.Version = HTTP_VERSION{c.Head.Major, c.Head.Minor};
  r.Verb = c.Head.Verb;
  r.Secure = c.Endpoint->Secure ? 1 : 0;
  r.BytesReceived = c.HeadText.size();

  const int unknown = UnknownCount(c);
  auto* unknownHeaders = reinterpret_cast<HTTP_UNKNOWN_HEADER*>(base + at);
  at += Align8(sizeof(HTTP_UNKNOWN_HEADER) * static_cast<size_t>(unknown));
  if (HasBasicCredentials(c)) {
    auto* info = reinterpret_cast<HTTP_REQUEST_INFO*>(base + at);
    at += Align8(sizeof(HTTP_REQUEST_INFO));
    auto* auth = reinterpret_cast<HTTP_REQUEST_AUTH_INFO*>(base + at);
    at += Align8(sizeof(HTTP_REQUEST_AUTH_INFO));
    auth->AuthStatus = HttpAuthStatusNotAuthenticated;
    auth->AuthType = HttpRequestAuthTypeBasic;
    info->InfoType = 0;
    info->InfoLength = sizeof(HTTP_REQUEST_AUTH_INFO);
    info->pInfo = auth;
    r.RequestInfoCount = 1;
    r.pRequestInfo = info;
  }
  for (const TSockAddrStorage* a : {&c.Remote, &c.Local}) {
    auto* copy = reinterpret_cast<TSockAddr*>(base + at);
    // Each address gets a slot of the IPv6 size, whatever its family, to match RequestLayoutSize.
    std::memcpy(copy, a, sizeof(TSockAddrIn6));
    at += Align8(sizeof(TSockAddrIn6));
    (a == &c.Remote ? r.Address.pRemoteAddress : r.Address.pLocalAddress) = copy;
  }
  // The head's text once: every string of the record points into it.
  char* head = base + at;
  std::memcpy(head, c.HeadText.data(), c.HeadText.size());
  head[c.HeadText.size()] = 0;
  at += c.HeadText.size() + 1;
  // Carries a view over by its offset: a value 20 bytes into HeadText is found at head + 20. This
  // holds only for views into c.HeadText itself, and the strings end by their length, not by a
  // NUL.
  auto inHead = [&](std::string_view AView) { return head + (AView.data() - c.HeadText.data()); };
  char* cooked = base + at;
  std::memcpy(cooked, c.CookedUrl.data(), c.CookedUrl.size());
  cooked[c.CookedUrl.size()] = 0;

  if (r.Verb == cVerbUnknown) {
    r.pUnknownVerb = inHead(c.Head.Method);
    r.UnknownVerbLength = static_cast<uint16_t>(c.Head.Method.size());
  }
  r.pRawUrl = inHead(c.Head.Target);
  r.RawUrlLength = static_cast<uint16_t>(c.Head.Target.size());
  const size_t scheme = c.Endpoint->Secure ? 8 : 7;
  r.CookedUrl.FullUrlLength = static_cast<uint16_t>(c.CookedUrl.size());
  r.CookedUrl.pFullUrl = cooked;
  r.CookedUrl.HostLength = c.CookedHostLength;
  r.CookedUrl.pHost = cooked + scheme;
  r.CookedUrl.AbsPathLength = c.CookedPathLength;
  r.CookedUrl.pAbsPath = cooked + scheme + c.CookedHostLength;
  r.CookedUrl.QueryStringLength = c.CookedQueryLength;
  r.CookedUrl.pQueryString = c.CookedQueryLength ? cooked + scheme + c.CookedHostLength + c.CookedPathLength : nullptr;

  int u = 0;
  for (size_t i = 0; i < c.Head.Fields.size(); ++i) {
    const THeadField& f = c.Head.Fields[i];
    // The first field of an id fills its fixed slot. Repeats go below under their own name, so
    // none is lost.
    if (f.KnownId >= 0 && c.Head.Known[f.KnownId] == static_cast<int>(i)) {
      HTTP_KNOWN_HEADER& k = r.Headers.KnownHeaders[f.KnownId];
      k.pRawValue = inHead(f.Value);
      k.RawValueLength = static_cast<uint16_t>(f.Value.size());
    } else {
      HTTP_UNKNOWN_HEADER& h = unknownHeaders[u++];
      h.pName = inHead(f.Name);
      h.NameLength = static_cast<uint16_t>(f.Name.size());
      h.pRawValue = inHead(f.Value);
      h.RawValueLength = static_cast<uint16_t>(f.Value.size());
    }
  }
  r.Headers.UnknownHeaderCount = static_cast<uint16_t>(unknown);
  r.Headers.pUnknownHeaders = unknown ? unknownHeaders : nullptr;
}

}  // namespace vrn::httpapi
