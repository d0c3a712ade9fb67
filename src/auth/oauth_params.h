// The small text routines of the OAuth endpoints and clients: query and form items, values put
// back into a query, and values put into an HTML page. Plain functions without state.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vrn {

using TvrnOAuthParams = std::vector<std::pair<std::string, std::string>>;

// The "name=value" items of a query or form body, split at "&": names as sent, values
// percent-decoded with "+" as a space (the form encoding browsers and clients send).
TvrnOAuthParams SplitOAuthParams(const std::string& aText);
// A form-encoded value decoded: "+" as a space, then the percent escapes.
std::string OAuthFormDecode(const std::string& aValue);
// Whether an item is named aName (ASCII case ignored).
bool OAuthParamFound(const TvrnOAuthParams& aParams, const std::string& aName);
// The value of the last item named aName (ASCII case ignored); '' when none.
std::string OAuthParamValue(const TvrnOAuthParams& aParams, const std::string& aName);
// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string OAuthFormEncode(const std::string& aValue);
// &, <, >, " and ' as HTML character references.
std::string HTMLEscape(const std::string& aText);

}  // namespace vrn
