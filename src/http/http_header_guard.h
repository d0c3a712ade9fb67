// The one check every HTTP writer of the client makes before text goes into a request line or a
// header block: CR, LF and NUL would end the line early and let outside text add headers or a
// second request.
#pragma once

#include <string>
#include <string_view>

#include "transport/exceptions.h"

namespace vrn {

VRN_EXCEPTION(EIdHTTPHeaderInjection, EIdException)
constexpr const char* RSHTTPHeaderInjection = "Invalid character (CR, LF or NUL) in %s.";

inline bool HasLineBreakOrNul(std::string_view AText) {
  return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Raises EIdHTTPHeaderInjection naming AWhat when AText holds CR, LF or NUL.
void CheckHeaderText(std::string_view AText, const char* AWhat);

}  // namespace vrn
