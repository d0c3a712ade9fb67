// Code pages: what the Windows national-language functions (GetCPInfoEx, MultiByteToWideChar,
// WideCharToMultiByte) give the text encodings, with iconv underneath and UTF-8 as the text
// side. A fixed table names the code pages this system knows; the ANSI code page is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrn {

constexpr uint32_t CP_ACP = 0;         // the ANSI code page: UTF-8 here
constexpr uint32_t CP_OEMCP = 1;       // the OEM code page: 437 here
constexpr uint32_t CP_MACCP = 2;       // the Macintosh code page: 10000
constexpr uint32_t CP_THREAD_ACP = 3;  // the thread's ANSI code page: UTF-8 here
constexpr uint32_t CP_UTF7 = 65000;
constexpr uint32_t CP_UTF8 = 65001;

struct TCPInfoEx {
  uint32_t MaxCharSize = 0;  // the largest number of bytes of one character
  uint32_t CodePage = 0;     // the actual code page (CP_ACP and the like resolved)
  std::string CodePageName;  // the iconv name of the code page
};

// Fills Info for a code page this system can convert; false for any other.
bool GetCPInfoEx(uint32_t CodePage, TCPInfoEx& Info);

// Decodes Count bytes of a known code page into UTF-8 text. A byte that does not decode becomes
// U+FFFD and decoding goes on behind it; an unknown code page decodes nothing ("").
std::string MultiByteToUTF8(uint32_t CodePage, const uint8_t* Bytes, size_t Count);

// Encodes Count bytes of UTF-8 text into a known code page. A character the code page cannot
// hold (or an invalid UTF-8 sequence) becomes the code page's "?"; an unknown code page
// encodes nothing.
std::vector<uint8_t> UTF8ToMultiByte(uint32_t CodePage, const char* Text, size_t Count);

}  // namespace vrn
