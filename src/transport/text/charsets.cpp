/*
 * Maps charset names to table indices and code pages, picks encodings from them, and scans the
 * head of an HTML document for META headers and a charset. The name functions all read one table,
 * built on first use from the lists below and constant afterwards. A name resolves to an index,
 * the index to a code page and the code page to an encoding; index 0 and code page 0 mean "not
 * known" along the way, and the last step then falls back to the 8-bit encoding. The HTML scan is
 * separate from the table: it moves one cursor forward through the text and returns the charset
 * name as written.
 */
#include "transport/text/charsets.h"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/sysutils.h"
#include "transport/core/bytes.h"

namespace vrn {

namespace {

// The order of the groups and of the names within them decides which free slots the names get, so
// inserting a name shifts the indices of those behind it. Only the fixed entries keep their
// numbers.
struct TCharsetGroup {
  Cardinal CodePage;
  const char* Names;  // "|"-separated
};

// Every name that carries a code page, grouped by code page.
constexpr TCharsetGroup cCharsetGroups[] = {
    {20127, "US-ASCII|ANSI_X3.4-1968|iso-ir-6|ANSI_X3.4-1986|ISO_646.irv:1991|ASCII|ISO646-US|us|IBM367|cp367|csASCII"},
    {949, "KS_C_5601-1987|iso-ir-149|KS_C_5601-1989|KSC_5601|korean|csKSC56011987"},
    {50225, "ISO-2022-KR|csISO2022KR"},
    {51949, "EUC-KR|csEUCKR"},
    {50220, "ISO-2022-JP"},
    {50221, "csISO2022JP"},
    {936, "GB_2312-80|iso-ir-58|chinese|csISO58GB231280|GBK|CP936|MS936|windows-936|GB2312|csGB2312"},
    {28591, "ISO-8859-1|ISO_8859-1:1987|iso-ir-100|ISO_8859-1|latin1|l1|IBM819|CP819|csISOLatin1"},
    {28592, "ISO-8859-2|ISO_8859-2:1987|iso-ir-101|ISO_8859-2|latin2|l2|csISOLatin2"},
    {28593, "ISO-8859-3|ISO_8859-3:1988|iso-ir-109|ISO_8859-3|latin3|l3|csISOLatin3"},
    {28594, "ISO-8859-4|ISO_8859-4:1988|iso-ir-110|ISO_8859-4|latin4|l4|csISOLatin4"},
    {28596, "ISO-8859-6"},
    {708, "ISO_8859-6:1987|iso-ir-127|ISO_8859-6|ECMA-114|ASMO-708|arabic|csISOLatinArabic"},
    {28597, "ISO-8859-7|ISO_8859-7:1987|iso-ir-126|ISO_8859-7|ELOT_928|ECMA-118|greek|greek8|csISOLatinGreek"},
    {28598, "ISO-8859-8|ISO_8859-8:1988|iso-ir-138|ISO_8859-8|hebrew|csISOLatinHebrew"},
    {38598, "ISO-8859-8-I|ISO_8859-8-I|csISO88598I"},
    {28595, "ISO-8859-5|ISO_8859-5:1988|iso-ir-144|ISO_8859-5|cyrillic|csISOLatinCyrillic"},
    {28599, "ISO-8859-9|ISO_8859-9:1989|iso-ir-148|ISO_8859-9|latin5|l5|csISOLatin5"},
    {10000, "macintosh|mac|csMacintosh"},
    {37, "IBM037|cp037|ebcdic-cp-us|ebcdic-cp-ca|ebcdic-cp-wt|ebcdic-cp-nl|csIBM037"},
    {20273, "IBM273|CP273|csIBM273|x-EBCDIC-Germany"},
    {20277, "IBM277|EBCDIC-CP-DK|EBCDIC-CP-NO|csIBM277|x-EBCDIC-DenmarkNorway"},
    {20278, "IBM278|CP278|ebcdic-cp-fi|ebcdic-cp-se|csIBM278|x-EBCDIC-FinlandSweden"},
    {20280, "IBM280|CP280|ebcdic-cp-it|csIBM280|x-EBCDIC-Italy"},
    {20284, "IBM284|CP284|ebcdic-cp-es|csIBM284|X-EBCDIC-Spain"},
    {20285, "IBM285|CP285|ebcdic-cp-gb|csIBM285|x-EBCDIC-UK"},
    {20290, "IBM290|cp290|EBCDIC-JP-kana|csIBM290|x-EBCDIC-JapaneseKatakana"},
    {20297, "IBM297|cp297|ebcdic-cp-fr|csIBM297"},
    {20420, "IBM420|cp420|ebcdic-cp-ar1|csIBM420|x-EBCDIC-Arabic"},
    {20423, "IBM423|cp423|ebcdic-cp-gr|csIBM423|x-EBCDIC-Greek"},
    {20424, "IBM424|cp424|ebcdic-cp-he|csIBM424|x-EBCDIC-Hebrew"},
    {437, "IBM437|cp437|437|csPC8CodePage437"},
    {500, "IBM500|CP500|ebcdic-cp-be|ebcdic-cp-ch|csIBM500"},
    {775, "IBM775|cp775|csPC775Baltic"},
    {850, "IBM850|cp850|850|csPC850Multilingual"},
    {852, "IBM852|cp852|852|csPCp852"},
    {855, "IBM855|cp855|855|csIBM855"},
    {857, "IBM857|cp857|857|csIBM857"},
    {860, "IBM860|cp860|860|csIBM860"},
    {861, "IBM861|cp861|861|cp-is|csIBM861"},
    {863, "IBM863|cp863|863|csIBM863"},
    {864, "IBM864|cp864|csIBM864"},
    {865, "IBM865|cp865|865|csIBM865"},
    {866, "IBM866|cp866|866|csIBM866"},
    {869, "IBM869|cp869|869|cp-gr|csIBM869"},
    {870, "IBM870|CP870|ebcdic-cp-roece|ebcdic-cp-yu|csIBM870"},
    {20871, "IBM871|CP871|ebcdic-cp-is|csIBM871|x-EBCDIC-Icelandic"},
    {20880, "IBM880|cp880|EBCDIC-Cyrillic|csIBM880|x-EBCDIC-CyrillicRussian"},
    {20905, "IBM905|CP905|ebcdic-cp-tr|csIBM905|x-EBCDIC-Turkish"},
    {1026, "IBM1026|CP1026|csIBM1026"},
    {20866, "KOI8-R|csKOI8R"},
    {21866, "KOI8-U"},
    {858, "IBM00858|CCSID00858|CP00858|PC-Multilingual-850+euro"},
    {20924, "IBM00924|CCSID00924|CP00924|ebcdic-Latin9--euro"},
    {1140, "IBM01140|CCSID01140|CP01140|ebcdic-us-37+euro|x-ebcdic-cp-us-euro"},
    {1141, "IBM01141|CCSID01141|CP01141|ebcdic-de-273+euro|x-ebcdic-germany-euro"},
    {1142, "IBM01142|CCSID01142|CP01142|ebcdic-dk-277+euro|ebcdic-no-277+euro|x-ebcdic-denmarknorway-euro"},
    {1143, "IBM01143|CCSID01143|CP01143|ebcdic-fi-278+euro|ebcdic-se-278+euro|x-ebcdic-finlandsweden-euro|X-EBCDIC-France"},
    {1144, "IBM01144|CCSID01144|CP01144|ebcdic-it-280+euro|x-ebcdic-italy-euro"},
    {1145, "IBM01145|CCSID01145|CP01145|ebcdic-es-284+euro|x-ebcdic-spain-euro"},
    {1146, "IBM01146|CCSID01146|CP01146|ebcdic-gb-285+euro|x-ebcdic-uk-euro"},
    {1147, "IBM01147|CCSID01147|CP01147|ebcdic-fr-297+euro|x-ebcdic-france-euro"},
    {1148, "IBM01148|CCSID01148|CP01148|ebcdic-international-500+euro|x-ebcdic-international-euro"},
    {1149, "IBM01149|CCSID01149|CP01149|ebcdic-is-871+euro|x-ebcdic-icelandic-euro"},
    {1201, "UTF-16BE|unicodeFFFE"},
    {1200, "UTF-16LE|UTF-16"},
    {12000, "UTF-32|UTF-32LE"},
    {12001, "UTF-32BE"},
    {65001, "UTF-8"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15|ISO_8859-15|Latin-9"},
    {54936, "GB18030"},
    {932, "Shift_JIS|MS_Kanji|csShiftJIS"},
    {20932, "EUC-JP|Extended_UNIX_Code_Packed_Format_for_Japanese|csEUCPkdFmtJapanese"},
    {862, "DOS-862"},
    {874, "windows-874"},
    {875, "cp875|x-EBCDIC-GreekModern"},
    {1047, "IBM01047"},
    {1361, "Johab"},
    {10001, "x-mac-japanese"},
    {10002, "x-mac-chinesetrad"},
    {10003, "x-mac-korean"},
    {10004, "x-mac-arabic"},
    {10005, "x-mac-hebrew"},
    {10006, "x-mac-greek"},
    {10007, "x-mac-cyrillic"},
    {10008, "x-mac-chinesesimp"},
    {10010, "x-mac-romanian"},
    {10017, "x-mac-ukrainian"},
    {10021, "x-mac-thai"},
    {10029, "x-mac-ce"},
    {10079, "x-mac-icelandic"},
    {10081, "x-mac-turkish"},
    {10082, "x-mac-croatian"},
    {20000, "x-Chinese-CNS"},
    {20001, "x-cp20001"},
    {20002, "x-Chinese-Eten"},
    {20003, "x-cp20003"},
    {20004, "x-cp20004"},
    {20005, "x-cp20005"},
    {20105, "x-IA5"},
    {20106, "x-IA5-German"},
    {20107, "x-IA5-Swedish"},
    {20108, "x-IA5-Norwegian"},
    {20261, "x-cp20261"},
    {20269, "x-cp20269"},
    {20833, "x-EBCDIC-KoreanExtended"},
    {20936, "x-cp20936"},
    {20949, "x-cp20949"},
    {21025, "cp1025|x-EBCDIC-CyrillicSerbianBulgarian"},
    {29001, "x-Europa"},
    {50227, "x-cp50227"},
    {51936, "EUC-CN"},
    {57002, "x-iscii-de"},
    {57003, "x-iscii-be"},
    {57004, "x-iscii-ta"},
    {57005, "x-iscii-te"},
    {57006, "x-iscii-as"},
    {57007, "x-iscii-or"},
    {57008, "x-iscii-ka"},
    {57009, "x-iscii-ma"},
    {57010, "x-iscii-gu"},
    {57011, "x-iscii-pa"},
    {50930, "x-EBCDIC-JapaneseAndKana"},
    {50939, "x-EBCDIC-JapaneseAndJapaneseLatin"},
    {50931, "x-EBCDIC-JapaneseAndUSCanada"},
    {50933, "x-EBCDIC-KoreanAndKoreanExtended"},
    {50935, "x-EBCDIC-SimplifiedChinese"},
    {20838, "x-EBCDIC-Thai|IBM-Thai|csIBMThai"},
    {50937, "x-EBCDIC-TraditionalChinese"},
    {65000, "UTF-7"},
    {950, "Big5|csBig5"},
    {52936, "HZ-GB-2312"},
    {720, "DOS-720"},
    {737, "ibm737"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
};

// Registered names without a code page: they behave as unknown names.
constexpr const char* cNamesWithoutCodePage[] = {
    "ISO-10646-UTF-1", "ISO_646.basic:1983", "INVARIANT", "ISO_646.irv:1983", "BS_4730", "NATS-SEFI",
    "NATS-SEFI-ADD", "NATS-DANO", "NATS-DANO-ADD", "SEN_850200_B", "SEN_850200_C", "JIS_C6220-1969-jp",
    "JIS_C6220-1969-ro", "IT", "PT", "ES", "greek7-old", "latin-greek", "DIN_66003", "NF_Z_62-010_(1973)",
    "Latin-greek-1", "ISO_5427", "JIS_C6226-1978", "BS_viewdata", "INIS", "INIS-8", "INIS-cyrillic",
    "ISO_5427:1981", "ISO_5428:1980", "GB_1988-80", "NS_4551-1", "NS_4551-2", "NF_Z_62-010", "videotex-suppl",
    "PT2", "ES2", "MSZ_7795.3", "JIS_C6226-1983", "greek7", "ASMO_449", "iso-ir-90", "JIS_C6229-1984-a",
    "JIS_C6229-1984-b", "JIS_C6229-1984-b-add", "JIS_C6229-1984-hand", "JIS_C6229-1984-hand-add",
    "JIS_C6229-1984-kana", "ISO_2033-1983", "ANSI_X3.110-1983", "T.61-7bit", "T.61-8bit", "ECMA-cyrillic",
    "CSA_Z243.4-1985-1", "CSA_Z243.4-1985-2", "CSA_Z243.4-1985-gr", "ISO_8859-6-E", "ISO_8859-6-I",
    "CSN_369103", "JUS_I.B1.002", "IEC_P27-1", "JUS_I.B1.003-serb", "JUS_I.B1.003-mac", "greek-ccitt",
    "NC_NC00-10:81", "ISO_6937-2-25", "GOST_19768-74", "ISO_8859-supp", "ISO_10367-box", "latin-lap",
    "JIS_X0212-1990", "DS_2089", "us-dk", "dk-us", "KSC5636", "UNICODE-1-1-UTF-7", "ISO-2022-CN",
    "ISO-2022-CN-EXT", "ISO-8859-14", "ISO-8859-16", "OSD_EBCDIC_DF04_15", "ISO-11548-1", "KZ-1048",
    "ISO-10646-UCS-2", "ISO-10646-UCS-4", "ISO-10646-UCS-Basic", "ISO-10646-Unicode-Latin1", "ISO-10646-J-1",
    "ISO-Unicode-IBM-1261", "ISO-Unicode-IBM-1268", "ISO-Unicode-IBM-1276", "ISO-Unicode-IBM-1264",
    "ISO-Unicode-IBM-1265", "SCSU", "CESU-8", "BOCU-1", "ISO-8859-1-Windows-3.0-Latin-1",
    "ISO-8859-1-Windows-3.1-Latin-1", "ISO-8859-2-Windows-Latin-2", "ISO-8859-9-Windows-Latin-5",
    "hp-roman8", "Adobe-Standard-Encoding", "Ventura-US", "Ventura-International", "DEC-MCS", "PC8-Danish-Norwegian",
    "PC8-Turkish", "IBM-Symbols", "HP-Legal", "HP-Pi-font", "HP-Math8", "Adobe-Symbol-Encoding", "HP-DeskTop",
    "Ventura-Math", "Microsoft-Publishing", "Windows-31J", "TIS-620", "VISCII", "VIQR", "MNEM", "MNEMONIC",
    "CP51932", "TSCII", "Amiga-1251", "BRF", "IBM-1047", "PTCP154",
};

// Names must be spelled exactly as in the groups, because their code page is looked up by a
// case-sensitive comparison. "csEUCKR" finds 51949 this way, while "UNICODE-1-1" is in no group
// and gets 0. Each index must be above 0 and below IdCharsetCount, since it is used unchecked.
constexpr std::pair<Integer, const char*> cFixedEntries[] = {
    {IdCharsetUSASCII, "US-ASCII"},     {IdCharsetEUCKR, "csEUCKR"},         {IdCharsetISO2022JP, "ISO-2022-JP"},
    {IdCharsetISO88591, "ISO-8859-1"}, {IdCharsetKOI8R, "KOI8-R"},          {IdCharsetUTF16BE, "UTF-16BE"},
    {IdCharsetUTF16LE, "UTF-16LE"},     {IdCharsetUTF32BE, "UTF-32BE"},      {IdCharsetUTF32LE, "UTF-32LE"},
    {IdCharsetUTF8, "UTF-8"},           {IdCharsetUNICODE11, "UNICODE-1-1"}, {IdCharsetUTF7, "UTF-7"},
    {IdCharsetGB2312, "GB2312"},        {IdCharsetBig5, "Big5"},             {IdCharsetWindows1251, "windows-1251"},
    {IdCharsetIBM737, "ibm737"},
};

// An empty Name marks an unused slot; a CodePage of 0 marks a name that no encoding can be chosen
// for by number.
struct TCharsetEntry {
  std::string Name;
  Cardinal CodePage = 0;
};

// The table: the entries other units use by number at their indices, every other name with a
// code page in order in the free slots, then the names without one; slots left over stay empty.
const std::vector<TCharsetEntry>& Table() {
  // Initialization of a local static runs once even when several threads arrive together, and the
  // table is not changed afterwards, so readers need no lock.
  static const std::vector<TCharsetEntry> table = [] {
    std::vector<TCharsetEntry> t(IdCharsetCount);
    std::vector<bool> used(IdCharsetCount, false);
    // Index 0 is kept empty because CharsetIndex returns 0 for an unknown name; a real entry there
    // could not be told from a failed lookup.
    used[0] = true;
    std::vector<TCharsetEntry> rest;
    auto codePageOf = [](std::string_view AName) -> Cardinal {
      for (const TCharsetGroup& g : cCharsetGroups) {
        std::string_view names(g.Names);
        size_t start = 0;
        for (;;) {
          size_t bar = names.find('|', start);
          // For the last name bar is npos, and the oversized length is cut at the end of the
          // string by substr. The same holds for the split further down.
          if (names.substr(start, bar - start) == AName) return g.CodePage;
          if (bar == std::string_view::npos) break;
          start = bar + 1;
        }
      }
      return 0;
    };
    // The fixed entries are placed first, so that the filling below finds their slots taken and
    // goes around them.
    for (const auto& [index, name] : cFixedEntries) {
      t[index] = {name, codePageOf(name)};
      used[index] = true;
    }
    for (const TCharsetGroup& g : cCharsetGroups) {
      std::string_view names(g.Names);
      size_t start = 0;
      for (;;) {
        size_t bar = names.find('|', start);
        std::string name(names.substr(start, bar - start));
        bool fixed = false;
        // Leaves out exactly the names already placed, so none appears twice. Their synonyms still
        // get slots of their own: "EUC-KR" has another index than the fixed "csEUCKR", but the
        // same code page. Compare code pages, not indices, to see whether two names mean the same
        // charset.
        for (const auto& [index, fixedName] : cFixedEntries) fixed = fixed || name == fixedName;
        if (!fixed) rest.push_back({name, g.CodePage});
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
    }
    // These come last, so if the table is too small they are the first to be dropped.
    for (const char* name : cNamesWithoutCodePage) rest.push_back({name, 0});
    size_t slot = 1;
    // The slot only moves forward. With slots 1 and 3 fixed, for example, the first three names go
    // to 2, 4 and 5.
    for (TCharsetEntry& e : rest) {
      while (slot < t.size() && used[slot]) ++slot;
      if (slot >= t.size()) break;
      t[slot] = std::move(e);
      used[slot] = true;
    }
    return t;
  }();
  return table;
}

// NUL counts as a blank too, so zero bytes between tokens are skipped like spaces.
bool IsBlankChar(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// A small cursor over the document text.
class THtmlScanner {
 public:
  explicit THtmlScanner(std::string AText) : S(std::move(AText)) {}
  bool AtEnd() const { return P >= S.size(); }
  void SkipBlanks() {
    while (P < S.size() && IsBlankChar(S[P])) ++P;
  }
  // Returns an empty string without moving when the cursor is not on a name character. A loop that
  // calls it must advance by itself in that case, or it would never end.
  std::string ReadName() {
    size_t start = P;
    while (P < S.size() && IsNameChar(S[P])) ++P;
    return S.substr(start, P - start);
  }
  // Stops behind the character, or at the end of the text when there is none. Quotes are not
  // considered: a ">" inside a quoted value ends the skip as well.
  void SkipTo(char c) {
    size_t p = S.find(c, P);
    P = p == std::string::npos ? S.size() : p + 1;
  }
  // A quoted value up to the matching quote, or an unquoted one up to a blank or ">" (with
  // ANameOnly, a run of name characters).
  std::string ReadValue(bool ANameOnly, char* AQuote = nullptr) {
    // Cleared before anything else, so the caller's variable is set on each path, with NUL meaning
    // that the value was not quoted.
    if (AQuote) *AQuote = '\0';
    if (P < S.size() && (S[P] == '"' || S[P] == '\'')) {
      char q = S[P++];
      if (AQuote) *AQuote = q;
      size_t end = S.find(q, P);
      // Without a closing quote the value takes the rest of the text and the cursor stops at the
      // end.
      if (end == std::string::npos) end = S.size();
      std::string v = S.substr(P, end - P);
      P = end < S.size() ? end + 1 : end;
      return v;
    }
    if (ANameOnly) return ReadName();
    size_t start = P;
    while (P < S.size() && S[P] != '>' && !IsBlankChar(S[P])) ++P;
    return S.substr(start, P - start);
  }
  // After "=" and blanks around it; false when there is no "=".
  bool SkipEquals() {
    SkipBlanks();
    // Blanks are already skipped at this point, so after a false result the cursor stands on the
    // next token, such as the next attribute of a tag.
    if (P >= S.size() || S[P] != '=') return false;
    ++P;
    SkipBlanks();
    return true;
  }
  // Skips everything up to the closing tag of AName ("<", blanks, "/", AName, ">").
  void SkipPastClosingTag(const std::string& AName) {
    while (P < S.size()) {
      size_t lt = S.find('<', P);
      if (lt == std::string::npos) {
        P = S.size();
        return;
      }
      // Moving past the "<" makes each round advance. A mismatch needs no step back, because the
      // blanks and name characters read meanwhile cannot contain a "<". In a script, "a<b" fails
      // at the missing slash and "</b>" at the name, and the search goes on.
      P = lt + 1;
      SkipBlanks();
      if (P < S.size() && S[P] == '/') {
        ++P;
        if (SameText(ReadName(), AName)) {
          SkipBlanks();
          if (P < S.size() && S[P] == '>') {
            ++P;
            return;
          }
        }
      }
    }
  }
  std::string S;
  // The cursor never passes S.size(): each single step forward follows a check that a character is
  // there. Code that uses S and P directly has to keep to this.
  size_t P = 0;
};

// Expects the cursor right behind the tag name. The first attribute alone decides what the tag is:
// HTTP-EQUIV gives a header line, charset sets VCharSet, and a tag that starts with another
// attribute, CONTENT included, is skipped.
void ScanMeta(THtmlScanner& H, TStrings* AHeaders, std::string& VCharSet) {
  H.SkipBlanks();
  std::string attr = H.ReadName();
  if (SameText(attr, "HTTP-EQUIV")) {
    // Without a header list the tag is passed over whole. A charset inside its CONTENT is not
    // extracted in either case; it reaches the caller only as part of the header line.
    if (!AHeaders || !H.SkipEquals()) {
      H.SkipTo('>');
      return;
    }
    std::string name = H.ReadValue(true);
    std::string content;
    // Each round consumes at least one character, be it the ">", a stray character or a name, so
    // the loop ends on malformed tags too.
    for (;;) {
      H.SkipBlanks();
      if (H.AtEnd()) break;
      if (H.S[H.P] == '>') {
        ++H.P;
        break;
      }
      std::string a = H.ReadName();
      if (a.empty()) {
        ++H.P;  // a stray character such as "/"
        continue;
      }
      // An attribute without a value; the cursor is already on the next one.
      if (!H.SkipEquals()) continue;
      char quote;
      std::string v = H.ReadValue(false, &quote);
      // Values of other attributes are read as well but dropped, so that a ">" inside their quotes
      // does not end the tag.
      if (SameText(a, "CONTENT")) {
        // A quoted value that runs on right after its closing quote takes the text up to the
        // next quote of the same kind as well.
        if (quote != '\0' && !H.AtEnd() && !IsBlankChar(H.S[H.P]) && H.S[H.P] != '/' && H.S[H.P] != '>') {
          // For content="text/html"; charset=utf-8" the first value is text/html. The ";" right
          // after its quote leads here, and the text up to the next quote is added, which gives
          // "text/html; charset=utf-8".
          size_t end = H.S.find(quote, H.P);
          if (end == std::string::npos) end = H.S.size();
          v += H.S.substr(H.P, end - H.P);
          H.P = end < H.S.size() ? end + 1 : end;
        }
        content += " " + v;
      }
    }
    // The blank before each CONTENT value puts the line in header form: http-equiv="Refresh"
    // content="5" becomes "Refresh: 5". Several CONTENT values are joined by blanks, and without
    // one the line ends at the colon.
    if (!name.empty()) AHeaders->Add(name + ":" + content);
  } else if (SameText(attr, "charset")) {
    // A later charset tag replaces the value of an earlier one.
    if (H.SkipEquals()) VCharSet = H.ReadValue(false);
    H.SkipTo('>');
  } else {
    H.SkipTo('>');
  }
}

}  // namespace

// Returns an empty string for an index out of range, for index 0 and for an unused slot alike.
std::string CharsetName(Integer AIndex) {
  return AIndex >= 0 && AIndex < IdCharsetCount ? Table()[static_cast<size_t>(AIndex)].Name : std::string();
}

Cardinal CharsetIndexCodePage(Integer AIndex) {
  return AIndex >= 0 && AIndex < IdCharsetCount ? Table()[static_cast<size_t>(AIndex)].CodePage : 0;
}

Integer CharsetIndex(const std::string& AName) {
  const auto& t = Table();
  // Case is ignored and the lowest matching index wins. An empty name matches the empty slot 0 at
  // once, which is the same result as for an unknown name.
  for (size_t i = 0; i < t.size(); ++i)
    if (SameText(t[i].Name, AName)) return static_cast<Integer>(i);
  // Spellings without the hyphen, tried only after the table has no match. The forms without a
  // byte order, "UTF16" and "UTF32", stand for little endian.
  static constexpr std::pair<const char*, Integer> aliases[] = {
      {"UTF7", IdCharsetUTF7},       {"UTF8", IdCharsetUTF8},       {"UTF16", IdCharsetUTF16LE},
      {"UTF16LE", IdCharsetUTF16LE}, {"UTF16BE", IdCharsetUTF16BE}, {"UTF32", IdCharsetUTF32LE},
      {"UTF32LE", IdCharsetUTF32LE}, {"UTF32BE", IdCharsetUTF32BE}};
  for (const auto& [alias, index] : aliases)
    if (SameText(AName, alias)) return index;
  return 0;
}

// Gives 0 both for an unknown name and for a known one that has no code page.
Cardinal CharsetCodePage(const std::string& AName) { return CharsetIndexCodePage(CharsetIndex(AName)); }

// Reads fixed positions of a name such as "zh_TW.UTF-8": characters 1 and 2 are the language, 4
// and 5 the region. This example gives Big5, as does a bare "zh", whose region is empty. The part
// after the dot is not looked at, so "en_US.UTF-8" gives UNICODE-1-1 like other languages not
// listed.
Integer DefaultCharsetForLocale(const std::string& ALocale) {
  std::string lang = LowerCase(Copy(ALocale, 1, 2));
  std::string region = UpperCase(Copy(ALocale, 4, 2));
  if (lang == "ko") return IdCharsetEUCKR;
  if (lang == "zh") return (region == "CN" || region == "SG") ? IdCharsetGB2312 : IdCharsetBig5;
  if (lang == "ja") return IdCharsetISO2022JP;
  if (lang == "ru") return IdCharsetKOI8R;
  if (lang == "uk") return IdCharsetWindows1251;
  return IdCharsetUNICODE11;
}

Integer SystemDefaultCharset() {
  static const Integer index = [] {
    // The usual precedence of the locale variables; one that is set but empty counts as unset. The
    // result is kept for the life of the process, so later changes to the environment have no
    // effect.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) return DefaultCharsetForLocale(v);
    }
    return IdCharsetUNICODE11;
  }();
  return index;
}

IIdTextEncodingPtr EncodingForCharset(const std::string& ACharset) {
  if (!ACharset.empty()) {
    Cardinal cp = CharsetCodePage(ACharset);
    // The upper bound protects the cast to 16 bits, which would otherwise turn a larger number
    // into a different code page.
    if (cp != 0 && cp <= 0xFFFF) {
      try {
        IIdTextEncodingPtr enc = EncodingForCodePage(static_cast<uint16_t>(cp));
        // A null result and a standard exception both lead to the 8-bit encoding below, so an
        // unsupported charset does not stop the caller from reading the text.
        if (enc) return enc;
      } catch (const std::exception&) {
      }
    }
  }
  return Shared8BitEncoding();
}

// An empty or unknown ACharset is not an error here: the text is then read with the 8-bit
// encoding.
std::string StreamToStringInCharset(TStream* AStream, const std::string& ACharset) {
  return ReadTextFromStream(AStream, -1, EncodingForCharset(ACharset));
}

void ScanHtmlMetaHeaders(TStream* AStream, TStrings* AHeaders, std::string& VCharSet) {
  // Cleared before the null check, so the caller never keeps a charset from an earlier document.
  VCharSet.clear();
  if (!AStream) return;
  std::string text(static_cast<size_t>(AStream->Size()), '\0');
  // The scan covers the stream from its start, wherever it stood, and the old position is not
  // restored.
  AStream->SetPosition(0);
  // Cut to the number of bytes really read, so that a short read leaves no NUL padding to scan.
  if (!text.empty()) text.resize(static_cast<size_t>(AStream->Read(text.data(), static_cast<int64_t>(text.size()))));
  if (AHeaders) AHeaders->BeginUpdate();
  try {
    // The state moves from stStart to stHtml at HTML and to stHead at HEAD; META counts only in
    // stHead. A BODY before any HEAD ends the scan, and a TITLE there leads to stIgnore, where
    // nothing more is collected. No tag leaves stHead: "</head>" reads as an empty name, so META
    // tags behind it are still taken.
    enum { stStart, stHtml, stHead, stIgnore } state = stStart;
    THtmlScanner H(std::move(text));
    while (!H.AtEnd()) {
      H.SkipTo('<');
      if (H.AtEnd()) break;
      // After "?" or "!" the tag name is read as usual. "<?xml ...>" and "<!DOCTYPE ...>" thus
      // yield names that match no case below and change no state.
      if (H.S[H.P] == '?') {
        ++H.P;
      } else if (H.S[H.P] == '!') {
        ++H.P;
        if (H.S.compare(H.P, 2, "--") == 0) {
          // The search starts behind the opening dashes, so those of "<!-->" do not close the
          // comment themselves. A comment without an end takes the rest of the text.
          size_t end = H.S.find("-->", H.P + 2);
          H.P = end == std::string::npos ? H.S.size() : end + 3;
          continue;
        }
      }
      H.SkipBlanks();
      // Empty for a closing tag, since "/" is not a name character.
      std::string tag = H.ReadName();
      if (state == stStart) {
        if (SameText(tag, "HTML")) state = stHtml;
        H.SkipTo('>');
      } else if (state == stHtml) {
        if (SameText(tag, "HEAD")) state = stHead;
        else if (SameText(tag, "BODY")) break;
        else if (SameText(tag, "TITLE")) state = stIgnore;
        H.SkipTo('>');
      } else if (state == stHead) {
        if (SameText(tag, "LINK")) H.SkipTo('>');
        else if (SameText(tag, "TITLE") || SameText(tag, "SCRIPT")) H.SkipPastClosingTag(tag);
        else if (SameText(tag, "META")) ScanMeta(H, AHeaders, VCharSet);
      }
      // Later tags in the ignore state are not acted on.
    }
  } catch (...) {
    // Keeps BeginUpdate and EndUpdate paired when the scan raises; header lines added until then
    // remain in the list.
    if (AHeaders) AHeaders->EndUpdate();
    throw;
  }
  if (AHeaders) AHeaders->EndUpdate();
}

}  // namespace vrn
