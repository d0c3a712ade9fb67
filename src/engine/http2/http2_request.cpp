/*
 * Copies a request record, builds its cookie header and moves integers to and from big-endian
 * octets. The cookie list stays null until Cookies() is first called, so clearing and reading test
 * the pointer. The octet helpers share no state: ReadIntBE and WriteIntBE check the field against
 * the array first, while ReadUInt32BE and AppendIntBE leave sizes to the caller.
 */
#include "engine/http2/http2_request.h"

#include "transport/core/text_encoding.h"

namespace vrn {

TvrnHTTP2Request::TvrnHTTP2Request() : FCustomHeaders(MakeOwned<TStringList>()) {}

void TvrnHTTP2Request::Assign(const TPersistent* aSource) {
  const auto* src = dynamic_cast<const TvrnHTTP2Request*>(aSource);
  if (!src) return TPersistent::Assign(aSource);
  ID = src->ID;
  Method = src->Method;
  URL = src->URL;
  Accept = src->Accept;
  AcceptCharSet = src->AcceptCharSet;
  AcceptEncoding = src->AcceptEncoding;
  AcceptLanguage = src->AcceptLanguage;
  BasicAuthentication = src->BasicAuthentication;
  BearerAuthentication = src->BearerAuthentication;
  BearerToken = src->BearerToken;
  CacheControl = src->CacheControl;
  CharSet = src->CharSet;
  Connection = src->Connection;
  ContentDisposition = src->ContentDisposition;
  ContentType = src->ContentType;
  ContentVersion = src->ContentVersion;
  Date = src->Date;
  ETag = src->ETag;
  Expires = src->Expires;
  From = src->From;
  Host = src->Host;
  LastModified = src->LastModified;
  Referer = src->Referer;
  TransferEncoding = src->TransferEncoding;
  UserAgent = src->UserAgent;
  Username = src->Username;
  Password = src->Password;
  FCustomHeaders->SetText(src->FCustomHeaders->Text());
  // Goes through Cookies() because this record may have no list yet. When the source has none, an
  // existing list is emptied but kept, so a pointer handed out earlier stays valid.
  if (src->FCookies) Cookies()->SetText(src->FCookies->Text());
  else if (FCookies) FCookies->Clear();
  Redirect = src->Redirect;
}

TStringList* TvrnHTTP2Request::Cookies() {
  if (!FCookies) FCookies = MakeOwned<TStringList>();
  return FCookies.get();
}

void TvrnHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
  Cookies()->Add(aName + "=" + aValue);
}

void TvrnHTTP2Request::ClearCookies() {
  if (FCookies) FCookies->Clear();
}

std::string TvrnHTTP2Request::GetCookiesHeader() {
  std::string out;
  if (!FCookies) return out;
  for (int i = 0; i < FCookies->Count(); ++i) {
    if (i > 0) out += ';';
    out += FCookies->Get(i);
  }
  return out;
}

Integer ReadIntBE(const TIdBytes& aBytes, Integer aSize, Integer aOffset) {
  // The sign tests come first because a negative offset would turn into a huge size_t; adding as
  // size_t keeps a large offset from overflowing Integer.
  if (aSize < 1 || aSize > 4 || aOffset < 0 || static_cast<size_t>(aOffset) + static_cast<size_t>(aSize) > aBytes.size())
    return 0;
  uint32_t v = 0;
  // Octets 01 02 give (1 << 8) | 2 = 258. The sum is unsigned so that a set top bit causes no
  // signed overflow.
  for (Integer i = 0; i < aSize; ++i) v = (v << 8) | aBytes[static_cast<size_t>(aOffset + i)];
  return static_cast<Integer>(v);
}

uint32_t ReadUInt32BE(const uint8_t* aData) {
  return (uint32_t(aData[0]) << 24) | (uint32_t(aData[1]) << 16) | (uint32_t(aData[2]) << 8) | uint32_t(aData[3]);
}

void WriteIntBE(Integer aValue, Integer aOffset, Integer aSize, TIdBytes& aBytes) {
  if (aSize < 1 || aOffset < 0 || static_cast<size_t>(aOffset) + static_cast<size_t>(aSize) > aBytes.size()) return;
  for (Integer i = 0; i < aSize; ++i) aBytes[static_cast<size_t>(aOffset + i)] = 0;
  if (aValue < 0) return;
  uint32_t v = static_cast<uint32_t>(aValue);
  // Fills from the last octet back: 258 gives 00 00 01 02 in four octets, but just 02 in one, the
  // higher bits being dropped.
  for (Integer i = aSize - 1; i >= 0 && v != 0; --i) {
    aBytes[static_cast<size_t>(aOffset + i)] = static_cast<Byte>(v & 0xFF);
    v >>= 8;
  }
}

void AppendIntBE(TIdBytes& aBytes, uint32_t aValue, Integer aSize) {
  // aSize must not exceed 4, since shifting a uint32_t by 32 or more is undefined.
  for (Integer i = aSize - 1; i >= 0; --i) aBytes.push_back(static_cast<Byte>((aValue >> (8 * i)) & 0xFF));
}

void AnsiStringToBytes(TIdBytes& aBytes, const std::string& aText) { aBytes = BytesOf(aText); }

Integer AnsiByteLength(const std::string& aText) { return static_cast<Integer>(aText.size()); }

Integer ASCIIByteCount(const std::string& aText) { return SharedASCIIEncoding()->GetByteCount(aText); }

}  // namespace vrn
