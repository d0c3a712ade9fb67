/*
 * Turns header text into encoded words of the form =?charset?encoding?data?= and back, leaving
 * charset conversion to a registry of coders. EncodeHeaderText gets the text's bytes from the
 * coder for the charset and then wraps only the words that need it. DecodeHeaderText finds each
 * encoded word, undoes its Q, B or 8 form and passes the bytes to the coder. The registry is one
 * shared list behind a mutex, searched from its end. The ISO-2022-JP coder converts between that
 * escape-switched form and Shift-JIS bytes.
 */
#include "http/header_coder.h"

#include <mutex>
#include <vector>

#include "transport/core/global.h"
#include "transport/core/text_encoding.h"
#include "transport/text/charsets.h"
#include "transport/text/coder_mime.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Coders
// ---------------------------------------------------------------------------------------------

namespace {

// Names starting with ISO are accepted except ISO-2022-JP, whose escape sequences need the coder
// of their own.
bool PlainCanHandle(const std::string& ACharSet) {
  if (HasPrefixNoCase(ACharSet, "ISO")) return !EqualsNoCase(ACharSet, "ISO-2022-JP");
  return HasPrefixNoCase(ACharSet, "WINDOWS") || HasPrefixNoCase(ACharSet, "KOI8") ||
         HasPrefixNoCase(ACharSet, "GB2312") || EqualsNoCase(ACharSet, "US-ASCII");
}

// Asks for the encoding just to see whether it can be had: a charset without a code page, or one
// whose encoding throws, is left to the other coders.
bool NetCanHandle(const std::string& ACharSet) {
  Integer cp = CharsetCodePage(ACharSet);
  if (cp == 0) return false;
  try {
    EncodingForCodePage(static_cast<uint16_t>(cp));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// JIS X 0208 codes of the half-width katakana 0xA1..0xDF.
constexpr uint16_t KanaToJIS[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529, 0x2563, 0x2565,
    0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F, 0x2531, 0x2533,
    0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C,
    0x254D, 0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564,
    0x2566, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C};

// The voiced form of a full-width katakana code, 0 when it has none.
uint16_t VoicedJIS(uint16_t ACode) {
  if (ACode == 0x2526) return 0x2574;  // u -> vu
  // In these rows a voiced code directly follows its plain one. The first run alternates plain and
  // voiced, hence every second code: 0x252B gives 0x252C. The last run has three forms per sound,
  // hence every third: 0x2552 gives 0x2553.
  if ((ACode >= 0x252B && ACode <= 0x2542 && (ACode - 0x252B) % 2 == 0) ||  // ka .. chi
      ACode == 0x2544 || ACode == 0x2546 || ACode == 0x2548 ||                // tsu te to
      (ACode >= 0x254F && ACode <= 0x255B && (ACode - 0x254F) % 3 == 0))      // ha hi fu he ho
    return static_cast<uint16_t>(ACode + 1);
  return 0;
}

enum TSJISByteClass : uint8_t { bcASCII, bcInvalid, bcKana, bcLead, bcUnsupportedLead };

// Sorts a Shift-JIS byte by its role at the start of a character. A trail byte can fall in the
// same ranges, so Encode calls this only at character starts.
TSJISByteClass ClassOf(uint8_t b) {
  if (b < 0x80) return bcASCII;
  if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)) return bcLead;
  if (b >= 0xA1 && b <= 0xDF) return bcKana;
  if (b >= 0xF0 && b <= 0xFC) return bcUnsupportedLead;
  return bcInvalid;
}

// Both directions ignore the charset name and pass the data through the 8-bit conversion.
const TIdHeaderCoderClassInfo PlainInfo{
    "TIdHeaderCoderPlain",
    [](const std::string&, const TIdBytes& AData) { return BytesToRawText(AData); },
    [](const std::string&, const std::string& AData) { return Shared8BitEncoding()->GetBytes(AData); },
    PlainCanHandle};

const TIdHeaderCoderClassInfo JPInfo{
    "TIdHeaderCoder2022JP",
    [](const std::string&, const TIdBytes& AData) { return TIdHeaderCoder2022JP::Decode(AData); },
    [](const std::string&, const std::string& AData) { return TIdHeaderCoder2022JP::Encode(AData); },
    [](const std::string& ACharSet) { return EqualsNoCase(ACharSet, "ISO-2022-JP"); }};

const TIdHeaderCoderClassInfo NetInfo{
    "TIdHeaderCoderNet",
    [](const std::string& ACharSet, const TIdBytes& AData) -> std::string {
      // A failing encoding gives an empty result and no exception, here and in the encoder below,
      // so callers see a success with no text.
      try {
        return EncodingForCharset(ACharSet)->GetString(AData);
      } catch (const std::exception&) {
        return {};
      }
    },
    [](const std::string& ACharSet, const std::string& AData) -> TIdBytes {
      try {
        return EncodingForCharset(ACharSet)->GetBytes(AData);
      } catch (const std::exception&) {
        return {};
      }
    },
    NetCanHandle};

}  // namespace

TIdHeaderCoderClass TIdHeaderCoderPlain::Class() { return &PlainInfo; }
TIdHeaderCoderClass TIdHeaderCoder2022JP::Class() { return &JPInfo; }
TIdHeaderCoderClass TIdHeaderCoderNet::Class() { return &NetInfo; }

// Follows the escapes between one-byte and two-byte mode and gives Shift-JIS bytes. ESC $ B starts
// pairs and ESC ( B ends them; the escapes themselves are not copied.
std::string TIdHeaderCoder2022JP::Decode(const TIdBytes& AData) {
  std::string out;
  bool doubleByte = false;
  size_t i = 0, n = AData.size();
  while (i < n) {
    uint8_t b = AData[i];
    if (b == 0x1B) {
      if (n - i < 3) break;  // an escape without its two bytes is dropped
      if (AData[i + 1] == '$' && AData[i + 2] == 'B') doubleByte = true;
      else if (AData[i + 1] == '(' && AData[i + 2] == 'B') doubleByte = false;
      i += 3;
      continue;
    }
    if (!doubleByte) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // A single byte left at the end of two-byte text is dropped.
    if (n - i < 2) break;
    unsigned j1 = b, j2 = AData[i + 1];
    // Two JIS rows share one lead byte. For 0x24 0x22 the lead is (36 + 1) / 2 + 112 = 130 (0x82)
    // and, the row being even, the trail is 34 + 126 = 160 (0xA0). Rows above 94 use the larger
    // offset to jump over the half-width katakana range.
    unsigned s1 = (j1 + 1) / 2 + (j1 <= 94 ? 112 : 176);
    // In an odd row the offset grows from 31 to 32 at j2 = 96, so the trail byte goes from 0x7E to
    // 0x80 and never becomes 0x7F.
    unsigned s2 = (j1 % 2 == 0) ? j2 + 126 : (j2 < 96 ? j2 + 31 : j2 + 32);
    out += static_cast<char>(s1 & 0xFF);
    out += static_cast<char>(s2 & 0xFF);
    i += 2;
  }
  return out;
}

// The reverse of Decode. Escapes are written only where the mode changes, and bytes without a JIS
// code are left out.
TIdBytes TIdHeaderCoder2022JP::Encode(const std::string& AShiftJIS) {
  TIdBytes out;
  bool doubleByte = false;
  auto toDouble = [&] {
    if (!doubleByte) out.insert(out.end(), {0x1B, '$', 'B'});
    doubleByte = true;
  };
  auto put = [&](uint16_t ACode) {
    toDouble();
    out.push_back(static_cast<uint8_t>(ACode >> 8));
    out.push_back(static_cast<uint8_t>(ACode & 0xFF));
  };
  size_t i = 0, n = AShiftJIS.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(AShiftJIS[i]);
    switch (ClassOf(b)) {
      case bcASCII:
        if (doubleByte) out.insert(out.end(), {0x1B, '(', 'B'});
        doubleByte = false;
        out.push_back(b);
        ++i;
        break;
      case bcInvalid:
        ++i;
        break;
      case bcKana: {
        uint16_t code = KanaToJIS[b - 0xA1];
        ++i;
        // At the end of the text this is 0, which equals neither sound mark.
        uint8_t next = i < n ? static_cast<uint8_t>(AShiftJIS[i]) : 0;
        uint16_t voiced = VoicedJIS(code);
        // A half-width kana and the mark after it merge into one full-width code. For 0x254F, 0xDE
        // gives 0x2550 and 0xDF gives 0x2551. The range check lets only the row with a third form
        // take 0xDF; a mark that does not combine is written as a character of its own.
        if (next == 0xDE && voiced != 0) {
          code = voiced;
          ++i;
        } else if (next == 0xDF && voiced >= 0x2550 && voiced <= 0x255C) {
          code = static_cast<uint16_t>(voiced + 1);
          ++i;
        }
        put(code);
        break;
      }
      case bcUnsupportedLead:
        // Skips the trail byte too, so it is not read as a character. This may step past the end,
        // which the loop condition allows for.
        i += 2;
        break;
      case bcLead: {
        // A lead byte that ends the text has no partner and is dropped.
        if (i + 1 >= n) {
          ++i;
          break;
        }
        unsigned s1 = b, s2 = static_cast<uint8_t>(AShiftJIS[i + 1]);
        i += 2;
        if (s2 < 0x40 || s2 == 0x7F || s2 > 0xFC) break;  // no JIS code: dropped
        // Gives the even row of the pair that shares this lead byte. For 0x82 0xA0 it is (0x82 -
        // 0x70) * 2 = 0x24, and the trail gives 0xA0 - 0x7E = 0x22.
        unsigned j1 = (s1 - (s1 < 0xA0 ? 0x70 : 0xB0)) << 1;
        unsigned j2;
        // Trail bytes below 0x9F belong to the odd row just before. The offset changes at 0x80
        // because 0x7F is not used: 0x82 0x60 gives 0x23 0x41.
        if (s2 < 0x9F) {
          --j1;
          j2 = s2 - (s2 >= 0x80 ? 0x20 : 0x1F);
        } else {
          j2 = s2 - 0x7E;
        }
        put(static_cast<uint16_t>((j1 << 8) | j2));
        break;
      }
    }
  }
  // Ends in one-byte mode, so that whatever is written after the result is not read as pairs.
  if (doubleByte) out.insert(out.end(), {0x1B, '(', 'B'});
  return out;
}

// ---------------------------------------------------------------------------------------------
// The registry
// ---------------------------------------------------------------------------------------------

namespace {

// Guards the list from Coders. As a local static it is made on first use, so calls during start-up
// of other files find it ready.
std::mutex& CoderLock() {
  static std::mutex lock;
  return lock;
}

// Registered in the order of the system's start-up, so the generic coder is asked first.
std::vector<TIdHeaderCoderClass>& Coders() {
  static std::vector<TIdHeaderCoderClass> coders{&PlainInfo, &JPInfo, &NetInfo};
  return coders;
}

}  // namespace

void AddHeaderCoder(TIdHeaderCoderClass ACoder) {
  if (!ACoder) return;
  std::lock_guard<std::mutex> g(CoderLock());
  auto& c = Coders();
  // Adding a coder again keeps its old place. As the search runs from the end, removing it and
  // adding it again puts it first.
  if (std::find(c.begin(), c.end(), ACoder) == c.end()) c.push_back(ACoder);
}

void RemoveHeaderCoder(TIdHeaderCoderClass ACoder) {
  std::lock_guard<std::mutex> g(CoderLock());
  std::erase(Coders(), ACoder);
}

// The latest coder added is asked first, so an added one can take over a charset from the built-in
// ones. CanHandle runs under the lock, which is not recursive: it must not call the registry.
TIdHeaderCoderClass FindHeaderCoder(const std::string& ACharSet) {
  std::lock_guard<std::mutex> g(CoderLock());
  auto& c = Coders();
  for (auto it = c.rbegin(); it != c.rend(); ++it)
    if ((*it)->CanHandle(ACharSet)) return *it;
  return nullptr;
}

// Throws when no coder takes the charset, while DecodeBytesForCharset reports that case with false
// and empty text.
TIdBytes EncodeTextForCharset(const std::string& ACharSet, const std::string& AText) {
  TIdHeaderCoderClass coder = FindHeaderCoder(ACharSet);
  if (!coder) throw EIdHeaderEncodeError(Format(RSHeaderEncodeError, {ACharSet}));
  return coder->Encode(ACharSet, AText);
}

bool DecodeBytesForCharset(const std::string& ACharSet, const TIdBytes& ABytes, std::string& VText) {
  TIdHeaderCoderClass coder = FindHeaderCoder(ACharSet);
  if (!coder) {
    VText.clear();
    return false;
  }
  VText = coder->Decode(ACharSet, ABytes);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Encoded words
// ---------------------------------------------------------------------------------------------

namespace {

bool IsHeaderWhiteSpace(uint8_t b) { return b == 9 || b == 10 || b == 13 || b == 32; }

// Leaves out the blank, "=", "?" and "_", which have a meaning of their own in Q data or in the
// frame of the word.
bool IsQSafe(uint8_t b) {
  return (b >= 33 && b <= 60) || b == 62 || (b >= 64 && b <= 94) || (b >= 96 && b <= 126);
}

}  // namespace

// Encodes word by word and copies plain words and the blanks around them unchanged. AEncoding is
// compared exactly: '8' returns the charset's bytes without any frame, and 'Q' and 'B' choose the
// form of the encoded words.
std::string EncodeHeaderText(const std::string& AText, const std::string& ASpecials, char AEncoding,
                             const std::string& ACharSet) {
  if (AText.empty()) return {};
  TIdBytes bytes = EncodeTextForCharset(ACharSet, AText);
  if (AEncoding == '8') return BytesToRawText(bytes);

  // Text that already decodes as an encoded word gets its "=" encoded, so it does not decode.
  bool equalsIsPlain = DecodeHeaderText(AText) == AText;
  TIdBytes specials = Shared8BitEncoding()->GetBytes(ASpecials);
  auto isSpecial = [&](uint8_t b) { return std::find(specials.begin(), specials.end(), b) != specials.end(); };
  // Looks at the converted bytes and not at AText, so the charset decides what counts as
  // non-ASCII.
  auto needsEncoding = [&](size_t AFrom, size_t ATo) {
    for (size_t i = AFrom; i < ATo; ++i) {
      uint8_t b = bytes[i];
      if (b < 32 || b > 126 || (b == '=' && !equalsIsPlain) || isSpecial(b)) return true;
    }
    return false;
  };

  const std::string prefix = std::string("=?") + ACharSet + "?" + AEncoding + "?";
  const std::string suffix = "?=";
  std::string result;
  auto writeStretch = [&](size_t AFrom, size_t ATo) {
    result += prefix;
    // The 2 stands for the closing "?=". With the prefix =?UTF-8?Q? the count starts at 10 + 2 =
    // 12, which leaves 63 characters for data.
    size_t counter = prefix.size() + 2;
    auto piece = [&](const std::string& APiece) {
      // An encoded word may be 75 characters long at most. A longer stretch goes on in a new word
      // on a folded line, and as the decoder drops blanks between encoded words, the fold does not
      // show in the text.
      if (counter + APiece.size() > 75) {
        result += suffix + "\r\n " + prefix;
        counter = prefix.size() + 2;
      }
      result += APiece;
      counter += APiece.size();
    };
    if (AEncoding == 'Q') {
      for (size_t i = AFrom; i < ATo; ++i) {
        uint8_t b = bytes[i];
        // A blank would end the encoded word, so it is written as "_".
        if (b == ' ') piece("_");
        else if (!IsQSafe(b) || isSpecial(b)) piece("=" + ByteToHexStr(b));
        else piece(std::string(1, static_cast<char>(b)));
      }
    } else if (AEncoding == 'B') {
      // Each group of three bytes is a piece of its own, so a word breaks only between complete
      // groups of four characters. After a 10-character prefix 15 groups fit: 12 + 60 = 72, and
      // one more would make 76.
      for (size_t i = AFrom; i < ATo; i += 3) {
        char group[4];
        TIdEncoder3to4::EncodeBlock(bytes.data() + i, std::min<size_t>(3, ATo - i),
                                    reinterpret_cast<const uint8_t*>(GBase64CodeTable), '=', group);
        piece(std::string(group, 4));
      }
    }
    result += suffix;
  };

  size_t i = 0, n = bytes.size();
  auto skipWhite = [&](size_t p) {
    while (p < n && IsHeaderWhiteSpace(bytes[p])) ++p;
    return p;
  };
  auto wordEnd = [&](size_t p) {
    while (p < n && !IsHeaderWhiteSpace(bytes[p])) ++p;
    return p;
  };
  while (i < n) {
    size_t wordStart = skipWhite(i);
    size_t end = wordEnd(wordStart);
    // Blanks before a word are copied as they are. Trailing blanks come through here too, with an
    // empty word after them.
    result.append(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(wordStart));
    if (!needsEncoding(wordStart, end)) {
      result.append(bytes.begin() + static_cast<std::ptrdiff_t>(wordStart), bytes.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
      continue;
    }
    // The stretch runs on over following words that need encoding, with the blanks between.
    size_t stretchEnd = end;
    // Neighbouring words have to share one stretch: encoded separately, the blanks between them
    // would be lost in decoding. In "A B c", with A and B needing encoding, "A B" is one stretch
    // and " c" stays plain.
    for (;;) {
      size_t nextStart = skipWhite(stretchEnd);
      size_t nextEnd = wordEnd(nextStart);
      if (nextStart == nextEnd || !needsEncoding(nextStart, nextEnd)) break;
      stretchEnd = nextEnd;
    }
    writeStretch(wordStart, stretchEnd);
    i = stretchEnd;
  }
  return result;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False only for an unknown encoding name; damaged data still gives bytes.
bool DecodeWordData(const std::string& AEncoding, const std::string& AData, TIdBytes& VBytes) {
  VBytes.clear();
  if (EqualsNoCase(AEncoding, "Q")) {
    for (size_t i = 0; i < AData.size(); ++i) {
      char c = AData[i];
      if (c == '_') {
        VBytes.push_back(' ');
      } else if (c == '=' && i + 2 < AData.size()) {
        int h = HexValue(AData[i + 1]), l = HexValue(AData[i + 2]);
        VBytes.push_back(h < 0 || l < 0 ? ' ' : static_cast<uint8_t>(h * 16 + l));
        i += 2;
      } else {
        VBytes.push_back(static_cast<uint8_t>(c));
      }
    }
    return true;
  }
  if (EqualsNoCase(AEncoding, "B")) {
    const TIdDecodeTable& table = GBase64DecodeTable();
    // Takes whole groups of four; a shorter rest is ignored.
    for (size_t i = 0; i + 4 <= AData.size(); i += 4) {
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        uint8_t d = table[static_cast<uint8_t>(AData[i + k])];
        // A character outside the alphabet counts as six zero bits, which keeps the others in
        // place.
        v = (v << 6) | (d == 255 ? 0 : d);
      }
      VBytes.push_back(static_cast<uint8_t>(v >> 16));
      // Padding ends the data: "=" in third place leaves one byte, in fourth place two, so QUI=
      // gives AB.
      if (AData[i + 2] == '=') break;
      VBytes.push_back(static_cast<uint8_t>(v >> 8));
      if (AData[i + 3] == '=') break;
      VBytes.push_back(static_cast<uint8_t>(v));
    }
    return true;
  }
  if (AEncoding == "8") {
    VBytes.assign(AData.begin(), AData.end());
    return true;
  }
  return false;
}

}  // namespace

// Works through a copy in place, one run of non-blank characters at a time. An encoded word must
// lie inside one such run; what does not have the full form stays as it is.
std::string DecodeHeaderText(const std::string& AHeader) {
  std::string result = AHeader;
  size_t pos = 0;
  bool previousEncoded = false;
  size_t previousEnd = 0;
  auto white = [&](size_t p) { return IsHeaderWhiteSpace(static_cast<uint8_t>(result[p])); };
  while (pos < result.size()) {
    while (pos < result.size() && white(pos)) ++pos;
    if (pos >= result.size()) break;
    size_t tokenEnd = pos;
    while (tokenEnd < result.size() && !white(tokenEnd)) ++tokenEnd;
    auto within = [&](size_t p) { return p != std::string::npos && p < tokenEnd; };

    size_t start = result.find("=?", pos);
    // A "*" after the charset starts a language tag, which is skipped up to the next "?".
    size_t charsetEnd = within(start) ? result.find_first_of("*?", start + 2) : std::string::npos;
    size_t encStart = std::string::npos, encEnd = std::string::npos, dataEnd = std::string::npos;
    if (within(charsetEnd)) {
      size_t q = result[charsetEnd] == '*' ? result.find('?', charsetEnd) : charsetEnd;
      if (within(q)) {
        encStart = q + 1;
        encEnd = result.find('?', encStart);
        if (within(encEnd)) {
          // The search starts behind the separator, because data beginning with "=", as in
          // ?Q?=41?=, would otherwise look like the closing "?=".
          dataEnd = result.find("?=", encEnd + 1);
          if (dataEnd != std::string::npos && dataEnd + 2 > tokenEnd) dataEnd = std::string::npos;
        }
      }
    }
    if (!within(start) || dataEnd == std::string::npos) {
      // A plain run breaks the chain, so the blanks before the next encoded word are kept.
      pos = tokenEnd;
      previousEncoded = false;
      continue;
    }
    std::string charset = result.substr(start + 2, charsetEnd - start - 2);
    std::string encoding = result.substr(encStart, encEnd - encStart);
    std::string data = result.substr(encEnd + 1, dataEnd - encEnd - 1);
    size_t wordEnd = dataEnd + 2;
    TIdBytes bytes;
    std::string text;
    if (DecodeWordData(encoding, data, bytes) && DecodeBytesForCharset(charset, bytes, text)) {
      // Only blanks between two encoded words go; text before the word stays.
      size_t from = previousEncoded && start == pos ? previousEnd : start;
      result.replace(from, wordEnd - from, text);
      // Goes on behind the inserted text, so decoded text that itself looks like an encoded word
      // is not decoded again.
      pos = from + text.size();
    } else {
      pos = wordEnd;
    }
    previousEnd = pos;
    previousEncoded = true;
  }
  return result;
}

}  // namespace vrn
