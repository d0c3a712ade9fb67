/*
 * Reads pieces out of request text: the query string, header parameters, the multipart boundary
 * and path items, and encodes values for URLs. Each function scans its argument from left to right
 * and keeps nothing between calls; GetMultipartBoundary is GetHeaderParameter asked for one fixed
 * name.
 */
#include "server/http_helpers.h"

#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"
#include "transport/text/uri.h"

namespace vrn {

namespace {

// The cast keeps bytes from 0x80 up, negative where char is signed, from counting as blanks.
bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string GetRequestQueryString(TStringList* aHeaders) {
  const std::string first = aHeaders->Strings(0);
  const std::string source = first.compare(0, 7, ":method") == 0 ? aHeaders->Values(":path") : first;
  const size_t q = source.find('?');
  if (q == std::string::npos) return "";
  const size_t space = source.find(' ', q + 1);
  // For "GET /a?x=1 HTTP/1.1" q is 6 and space is 10, so 3 characters from 7 give "x=1". An HTTP/2
  // path without a space is taken to its end.
  return source.substr(q + 1, space == std::string::npos ? std::string::npos : space - q - 1);
}

std::string EncodeURLValue(const std::string& aValue) {
  std::string encoded = TIdURI::PathEncode(aValue);
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    // Done after the path encoding, so the "%" written here is not encoded again.
    if (c == '/') out += "%2F";
    else if (c == ':') out += "%3A";
    else out += c;
  }
  return out;
}

std::string GetHeaderParameter(const std::string& aValue, const std::string& aName, bool& aFound) {
  aFound = false;
  const size_t n = aValue.size();
  size_t p = 0;
  while (p < n) {
    while (p < n && (aValue[p] == ';' || IsBlank(aValue[p]))) ++p;
    if (p >= n) break;
    const size_t nameStart = p;
    if (aValue[p] == '"') {
      // A quoted item with no name: skipped whole.
      for (++p; p < n && aValue[p] != '"'; ++p)
        if (aValue[p] == '\\' && p + 1 < n && (aValue[p + 1] == '"' || aValue[p + 1] == '\\')) ++p;
      ++p;
      continue;
    }
    while (p < n && aValue[p] != '=' && aValue[p] != ';' && !IsBlank(aValue[p])) ++p;
    const std::string name = aValue.substr(nameStart, p - nameStart);
    std::string value;
    bool hasValue = false;
    if (p < n && aValue[p] == '=') {
      hasValue = true;
      ++p;
      if (p < n && aValue[p] == '"') {
        for (++p; p < n && aValue[p] != '"'; ++p) {
          // Only an escaped quote or backslash is an escape: browsers send Windows paths with
          // their backslashes as they are.
          if (aValue[p] == '\\' && p + 1 < n && (aValue[p + 1] == '"' || aValue[p + 1] == '\\')) ++p;
          value += aValue[p];
        }
        // Steps over the closing quote. When that is missing, p ends one past n, which the loop's
        // p < n test still stops.
        ++p;
      } else {
        const size_t start = p;
        while (p < n && aValue[p] != ';' && !IsBlank(aValue[p])) ++p;
        value = aValue.substr(start, p - start);
      }
    }
    // An item without "=", such as the leading "form-data", never matches, even if its text equals
    // aName.
    if (hasValue && SameText(name, aName)) {
      aFound = true;
      return value;
    }
  }
  return "";
}

std::string GetMultipartBoundary(const std::string& aContentType) {
  bool found = false;
  return GetHeaderParameter(aContentType, "boundary", found);
}

std::vector<std::string> SplitPathItems(const std::string& aPath) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t slash = aPath.find('/', start);
    // The last item is added even when empty, so the result has at least one item: "/a//b" gives
    // "", "a", "" and "b".
    if (slash == std::string::npos) {
      items.push_back(aPath.substr(start));
      return items;
    }
    items.push_back(aPath.substr(start, slash - start));
    start = slash + 1;
  }
}

bool SplitProtocolPath(const std::string& aPath, std::string& aName, std::string& aParams) {
  const std::string rest = ReplaceAllStr(aPath, "/vrn/protocol/", "");
  TStringList items;
  items.Delimiter = '/';
  items.SetDelimitedText(rest);
  // On false neither output has been touched.
  if (items.Count() == 0 || items.Strings(0).empty()) return false;
  aName = items.Strings(0);
  aParams.clear();
  for (int i = 1; i < items.Count(); ++i) {
    if (aParams.empty() && items.Strings(i).empty()) continue;
    aParams += (aParams.empty() ? "" : "/") + items.Strings(i);
  }
  return true;
}

}  // namespace vrn
