/*
 * Turns query or form text into a list of decoded items, looks items up in it, and escapes text
 * for a query or an HTML page. The list keeps order and duplicates, so the lookup decides which
 * repeated item counts.
 */
#include "auth/oauth_params.h"

#include <algorithm>

#include "rtl/sysutils.h"
#include "transport/text/uri.h"

namespace vrn {

TvrnOAuthParams SplitOAuthParams(const std::string& aText) {
  TvrnOAuthParams items;
  size_t start = 0;
  while (start <= aText.size()) {
    size_t amp = aText.find('&', start);
    if (amp == std::string::npos) amp = aText.size();
    const std::string item = aText.substr(start, amp - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      // Only the first = splits: a=b=c gives the name a and the value b=c. Without one, substr
      // takes the whole item as the name and the value is empty.
      items.emplace_back(item.substr(0, eq), OAuthFormDecode(eq == std::string::npos ? std::string() : item.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return items;
}

std::string OAuthFormDecode(const std::string& aValue) {
  std::string value = aValue;
  // This must precede the percent decoding, or a %2B would end up as a space instead of a plus
  // sign.
  std::replace(value.begin(), value.end(), '+', ' ');
  return TIdURI::URLDecode(value);
}

bool OAuthParamFound(const TvrnOAuthParams& aParams, const std::string& aName) {
  return std::any_of(aParams.begin(), aParams.end(), [&](const auto& p) { return SameText(p.first, aName); });
}

std::string OAuthParamValue(const TvrnOAuthParams& aParams, const std::string& aName) {
  std::string value;
  // No early exit: with a=1&A=2 the later item overwrites the first and the result is 2.
  for (const auto& [name, v] : aParams)
    if (SameText(name, aName)) value = v;
  return value;
}

std::string OAuthFormEncode(const std::string& aValue) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  r.reserve(aValue.size());
  for (unsigned char c : aValue) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

std::string HTMLEscape(const std::string& aText) {
  std::string r;
  r.reserve(aText.size());
  for (char c : aText) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      default: r += c;
    }
  }
  return r;
}

}  // namespace vrn
