#include "platform/code_pages.h"

#include <iconv.h>

#include <cerrno>

namespace vrn {

namespace {

struct TCodePageEntry {
  uint32_t CodePage;
  uint32_t MaxCharSize;
  const char* Name;  // iconv's name
};

// The code pages of Windows that iconv can convert. Only their existence and character size
// matter to the callers; the conversions themselves are iconv's.
constexpr TCodePageEntry CodePages[] = {
    {37, 1, "IBM037"},          {437, 1, "CP437"},           {500, 1, "IBM500"},
    {708, 1, "ASMO-708"},       {737, 1, "CP737"},           {775, 1, "CP775"},
    {850, 1, "CP850"},          {852, 1, "CP852"},           {855, 1, "CP855"},
    {857, 1, "CP857"},          {858, 1, "CP858"},           {860, 1, "CP860"},
    {861, 1, "CP861"},          {862, 1, "CP862"},           {863, 1, "CP863"},
    {864, 1, "CP864"},          {865, 1, "CP865"},           {866, 1, "CP866"},
    {869, 1, "CP869"},          {870, 1, "IBM870"},          {874, 1, "WINDOWS-874"},
    {875, 1, "IBM875"},         {932, 2, "CP932"},           {936, 2, "CP936"},
    {949, 2, "CP949"},          {950, 2, "CP950"},           {1026, 1, "IBM1026"},
    {1047, 1, "IBM1047"},       {1140, 1, "IBM1140"},        {1200, 4, "UTF-16LE"},
    {1201, 4, "UTF-16BE"},      {1250, 1, "WINDOWS-1250"},   {1251, 1, "WINDOWS-1251"},
    {1252, 1, "WINDOWS-1252"},  {1253, 1, "WINDOWS-1253"},   {1254, 1, "WINDOWS-1254"},
    {1255, 1, "WINDOWS-1255"},  {1256, 1, "WINDOWS-1256"},   {1257, 1, "WINDOWS-1257"},
    {1258, 1, "WINDOWS-1258"},  {1361, 2, "CP1361"},         {10000, 1, "MACINTOSH"},
    {10007, 1, "MAC-CYRILLIC"}, {10029, 1, "MAC-CENTRALEUROPE"},
    {12000, 4, "UTF-32LE"},     {12001, 4, "UTF-32BE"},      {20127, 1, "ANSI_X3.4-1968"},
    {20866, 1, "KOI8-R"},       {20932, 3, "EUC-JP"},        {21866, 1, "KOI8-U"},
    {28591, 1, "ISO-8859-1"},   {28592, 1, "ISO-8859-2"},    {28593, 1, "ISO-8859-3"},
    {28594, 1, "ISO-8859-4"},   {28595, 1, "ISO-8859-5"},    {28596, 1, "ISO-8859-6"},
    {28597, 1, "ISO-8859-7"},   {28598, 1, "ISO-8859-8"},    {28599, 1, "ISO-8859-9"},
    {28603, 1, "ISO-8859-13"},  {28605, 1, "ISO-8859-15"},   {38598, 1, "ISO-8859-8"},
    {50220, 5, "ISO-2022-JP"},  {51932, 3, "EUC-JP"},        {51936, 2, "EUC-CN"},
    {51949, 2, "EUC-KR"},       {54936, 4, "GB18030"},       {65000, 5, "UTF-7"},
    {65001, 4, "UTF-8"},
};

uint32_t ResolveCodePage(uint32_t CodePage) {
  switch (CodePage) {
    case CP_ACP:
    case CP_THREAD_ACP: return CP_UTF8;
    case CP_OEMCP: return 437;
    case CP_MACCP: return 10000;
    default: return CodePage;
  }
}

const TCodePageEntry* FindCodePage(uint32_t CodePage) {
  CodePage = ResolveCodePage(CodePage);
  for (const auto& e : CodePages)
    if (e.CodePage == CodePage) return &e;
  return nullptr;
}

// One conversion descriptor for the length of one call: iconv keeps shift state in it, so it
// is never shared between threads.
class TIconv {
 public:
  TIconv(const char* To, const char* From) : FHandle(iconv_open(To, From)) {}
  ~TIconv() {
    if (Valid()) iconv_close(FHandle);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as it can, appending to Out; returns false with errno at a stop other
  // than a full output chunk. In == nullptr flushes the shift state.
  template <class TOut>
  bool Convert(const char*& In, size_t& InLeft, TOut& Out) {
    char buf[4096];
    while (true) {
      char* o = buf;
      size_t oleft = sizeof buf;
      char* in = const_cast<char*>(In);
      size_t r = iconv(FHandle, In ? &in : nullptr, In ? &InLeft : nullptr, &o, &oleft);
      int err = errno;
      if (In) In = in;
      Out.insert(Out.end(), buf, o);
      if (r != static_cast<size_t>(-1)) return true;
      if (err != E2BIG) {
        errno = err;
        return false;
      }
    }
  }

 private:
  iconv_t FHandle;
};

// Bytes of the UTF-8 sequence that Lead starts (1 for a byte that starts none).
size_t UTF8SequenceLength(uint8_t Lead) {
  if (Lead >= 0xC2 && Lead <= 0xDF) return 2;
  if (Lead >= 0xE0 && Lead <= 0xEF) return 3;
  if (Lead >= 0xF0 && Lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

bool GetCPInfoEx(uint32_t CodePage, TCPInfoEx& Info) {
  const TCodePageEntry* e = FindCodePage(CodePage);
  if (!e) return false;
  if (e->CodePage != CP_UTF8 && !TIconv("UTF-8", e->Name).Valid()) return false;
  Info.MaxCharSize = e->MaxCharSize;
  Info.CodePage = e->CodePage;
  Info.CodePageName = e->Name;
  return true;
}

std::string MultiByteToUTF8(uint32_t CodePage, const uint8_t* Bytes, size_t Count) {
  std::string out;
  const TCodePageEntry* e = FindCodePage(CodePage);
  if (!e || Count == 0) return out;
  TIconv cd("UTF-8", e->Name);
  if (!cd.Valid()) return out;
  const char* in = reinterpret_cast<const char*>(Bytes);
  size_t left = Count;
  while (left > 0) {
    if (cd.Convert(in, left, out)) break;
    // An invalid or cut-off sequence: one replacement character per byte passed over.
    out += "\xEF\xBF\xBD";
    ++in;
    --left;
  }
  const char* flush = nullptr;
  size_t none = 0;
  cd.Convert(flush, none, out);
  return out;
}

std::vector<uint8_t> UTF8ToMultiByte(uint32_t CodePage, const char* Text, size_t Count) {
  std::vector<uint8_t> out;
  const TCodePageEntry* e = FindCodePage(CodePage);
  if (!e || Count == 0) return out;
  TIconv cd(e->Name, "UTF-8");
  if (!cd.Valid()) return out;
  const char* in = Text;
  size_t left = Count;
  while (left > 0) {
    if (cd.Convert(in, left, out)) break;
    const char* q = "?";
    size_t qleft = 1;
    cd.Convert(q, qleft, out);
    size_t skip = UTF8SequenceLength(static_cast<uint8_t>(*in));
    if (skip > left) skip = left;
    in += skip;
    left -= skip;
  }
  const char* flush = nullptr;
  size_t none = 0;
  cd.Convert(flush, none, out);
  return out;
}

}  // namespace vrn
