// The UTF-16 text of the Windows-shaped calls ("W" functions) and the UTF-8 text of everything
// else. Used at the layer's boundaries only: names, targets and passwords, never bulk data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrn {

// UTF-16 (surrogate pairs joined) to UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(const char16_t* AText, size_t ALength);
// The same for a zero-terminated text; nil is the empty text.
std::string WideToUtf8(const char16_t* AText);
// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view AText);

}  // namespace vrn
