/*
 * Raises the header-injection exception, putting the caller's label into the message text.
 */
#include "http/http_header_guard.h"

#include "rtl/sysutils.h"

namespace vrn {

void CheckHeaderText(std::string_view AText, const char* AWhat) {
  if (HasLineBreakOrNul(AText)) throw EIdHTTPHeaderInjection(Format(RSHTTPHeaderInjection, {AWhat}));
}

}  // namespace vrn
