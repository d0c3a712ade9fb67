// The request record of a pushed HTTP/2 stream and the big-endian byte helpers of the HTTP/2
// frame code.
#pragma once

#include <string>

#include "engine/http2/http2_types.h"
#include "rtl/classes.h"
#include "rtl/datetime.h"
#include "rtl/strings.h"
#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

// The fields of a request (a pushed GET, for instance). Owns its CustomHeaders and Cookies.
class TvrnHTTP2Request : public TPersistent {
 public:
  TvrnHTTP2Request();
  VRN_CLASSNAME(TvrnHTTP2Request)
  // From another TvrnHTTP2Request field by field; any other source raises EConvertError.
  void Assign(const TPersistent* aSource) override;

  std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string AcceptCharSet, AcceptEncoding, AcceptLanguage, BearerToken, CacheControl, CharSet, Connection,
      ContentDisposition, ContentType, ContentVersion, ETag, From, Host, ID, Password, Referer, TransferEncoding;
  std::string UserAgent = "Mozilla/5.0 (vrnWebSockets 4.5.0)";
  std::string Username;
  bool BasicAuthentication = false;
  bool BearerAuthentication = false;
  TDateTime Date = 0, Expires = 0, LastModified = 0;
  Th2Methods Method = h2meHead;
  std::string URL;
  bool Redirect = false;

  TStringList* CustomHeaders() const { return FCustomHeaders.get(); }
  // Copies the lines of aValue.
  void SetCustomHeaders(const TStrings* aValue) { FCustomHeaders->Assign(aValue); }
  // Lines name=value; created on first use.
  TStringList* Cookies();
  void AddCookie(const std::string& aName, const std::string& aValue);
  void ClearCookies();
  // The cookies as one header value: name=value joined with ';' and no blank (a=1;b=2).
  std::string GetCookiesHeader();

 private:
  TOwned<TStringList> FCustomHeaders;
  TOwned<TStringList> FCookies;
};

// The aSize octets (1 to 4) at aOffset as a big-endian number (a 4-octet value with the top bit
// set comes out negative); any other size, or a field past the end, gives 0.
Integer ReadIntBE(const TIdBytes& aBytes, Integer aSize, Integer aOffset);
// The same over raw memory that the caller has checked holds aSize octets.
uint32_t ReadUInt32BE(const uint8_t* aData);
// Zeroes the aSize octets at aOffset and writes aValue big-endian into the end of that field;
// a negative value leaves the field 0. The field must lie inside aBytes.
void WriteIntBE(Integer aValue, Integer aOffset, Integer aSize, TIdBytes& aBytes);
// Appends aValue as aSize big-endian octets.
void AppendIntBE(TIdBytes& aBytes, uint32_t aValue, Integer aSize);
// The bytes of an 8-bit string, unchanged.
void AnsiStringToBytes(TIdBytes& aBytes, const std::string& aText);
// Octets of aText in the system's ANSI code page (UTF-8 here: its own length).
Integer AnsiByteLength(const std::string& aText);
// Octets of aText in ASCII: one per character (one outside ASCII becomes a "?"), as the ASCII
// encoding writes it.
Integer ASCIIByteCount(const std::string& aText);

}  // namespace vrn
