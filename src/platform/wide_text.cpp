/*
 * Converts text between UTF-16 and UTF-8 one code point at a time, each function decoding a
 * character into a 32-bit value and then writing it out in the other form. Malformed input never
 * fails the call: U+FFFD stands in for the bad unit and decoding goes on with the next one. The
 * zero-terminated overload measures its text and hands over to the counted one.
 */
#include "platform/wide_text.h"

namespace vrn {

std::string WideToUtf8(const char16_t* AText, size_t ALength) {
  std::string out;
  out.reserve(ALength);
  for (size_t i = 0; i < ALength; ++i) {
    uint32_t c = AText[i];
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the text. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < ALength && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (AText[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF)
      c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string WideToUtf8(const char16_t* AText) {
  if (!AText) return {};
  size_t length = 0;
  while (AText[length]) ++length;
  return WideToUtf8(AText, length);
}

std::u16string Utf8ToWide(std::string_view AText) {
  std::u16string out;
  out.reserve(AText.size());
  size_t i = 0;
  while (i < AText.size()) {
    const auto b = static_cast<uint8_t>(AText[i]);
    uint32_t c = 0xFFFD;
    size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = length != 0 && i + length <= AText.size();
    if (valid) {
      c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t k = 1; k < length && valid; ++k) {
        const auto t = static_cast<uint8_t>(AText[i + k]);
        valid = (t & 0xC0) == 0x80;
        c = (c << 6) | (t & 0x3F);
      }
      // Overlong forms, surrogates and values past the last code point start no character.
      static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = valid && c >= kLeast[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    }
    if (!valid) {
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // found; E2 82 at the end of the text gives two U+FFFD.
      c = 0xFFFD;
      length = 1;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

}  // namespace vrn
