// Small readers of HTTP request data shared by the servers' upload handling and the token
// components. A request comes in one of two header-list forms: an HTTP/1.x list whose first
// line is the request line, or an HTTP/2 list of name=value lines with the pseudo-headers
// first (":method", ":path", ...). Plain functions without state.
#pragma once

#include <string>
#include <vector>

#include "rtl/strings.h"

namespace vrn {

// The query string of the request: what follows the first "?" of the request target, cut at
// the first space after it; '' without a "?". The list must not be empty (its index error
// otherwise).
std::string GetRequestQueryString(TStringList* aHeaders);

// aValue encoded to stand inside one URL path segment or query value: path-encoded, then "/"
// as "%2F" and ":" as "%3A".
std::string EncodeURLValue(const std::string& aValue);

// The boundary parameter of a multipart Content-Type value ('' when there is none). A quoted
// value is read as a quoted string: its quotes go and what they enclose is kept whole, spaces
// and escaped characters included, since the delimiter in the body carries no quotes.
std::string GetMultipartBoundary(const std::string& aContentType);

// The value of the parameter aName (ASCII case ignored) in a header value such as
// 'form-data; name="a"; filename="b c.txt"': the text splits into items at ";" and at white
// space; a value in double quotes is an RFC 7578 quoted string (kept whole, "\" escapes the
// next character), any other value ends at the next ";" or white space. aFound tells an empty
// value from a missing parameter.
std::string GetHeaderParameter(const std::string& aValue, const std::string& aName, bool& aFound);

// The items of a request path split at "/": an empty first item for the leading slash, and
// empty items between two slashes count.
std::vector<std::string> SplitPathItems(const std::string& aPath);

// The object a protocol request names and the rest of its path ("/vrn/protocol/name/a/b":
// "name" and "a/b"; empty items before the first parameter are skipped). False when it names
// none.
bool SplitProtocolPath(const std::string& aPath, std::string& aName, std::string& aParams);

}  // namespace vrn
