// The JSON document: values, members, the tolerant reader, the compact writer, escaping and
// the factory with its process-wide holder list.
#include "engine/json/json.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------

namespace {

// Indexed by the variant's index(), so the order must follow the alternatives: monostate, string,
// Int64, double, bool.
const char* const cTypeNames[] = {"Empty", "String", "Int64", "Double", "Boolean"};

// Being noreturn lets the As... conversions end on this call, after their switch, without a dummy
// return value.
[[noreturn]] void CastError(size_t aFrom, const char* aTo) {
  throw EVariantTypeCastError("Could not convert variant of type (" + std::string(cTypeNames[aFrom]) +
                              ") into type (" + aTo + ")");
}

std::string DoubleText(double aValue) {
  // to_chars writes the shortest text that reads back as the same double, with a point whatever
  // the locale. The longest such text, as in -2.2250738585072014e-308, has 24 characters, so 32
  // bytes hold any result and r.ec needs no test.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), aValue);
  return std::string(buf, r.ptr);
}

// Whole text as a JSON-like number; from_chars takes no leading '+', so it is stepped over.
bool TextToInt64(const std::string& aText, Int64& aValue) {
  const char* b = aText.data();
  const char* e = b + aText.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, aValue);
  // Both tests are needed: ec catches overflow and text with no number, while the pointer test
  // rejects leftovers. "1.5" stops at the point and so is not an Int64.
  return r.ec == std::errc() && r.ptr == e;
}

bool TextToDouble(const std::string& aText, double& aValue) {
  const char* b = aText.data();
  const char* e = b + aText.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, aValue);
  return r.ec == std::errc() && r.ptr == e;
}

bool DoubleToInt64(double aValue, Int64& aResult) {
  // Under the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double r = std::nearbyint(aValue);
  // The upper bound is exclusive because 2^63 is a valid double but one more than the largest
  // Int64. Writing the test as a negated "in range" also turns NaN away, since its comparisons are
  // false. Casting a value outside the range would be undefined behaviour.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
  aResult = static_cast<Int64>(r);
  return true;
}

}  // namespace

std::string TvrnJSONValue::AsString() const {
  switch (FValue.index()) {
    case 1: return std::get<1>(FValue);
    case 2: return IntToStr(std::get<2>(FValue));
    case 3: return DoubleText(std::get<3>(FValue));
    // These capitalised words are not JSON, which is why GetMemberText writes a real Boolean
    // itself instead of calling AsString.
    case 4: return std::get<4>(FValue) ? "True" : "False";
    default: return "";
  }
}

Int64 TvrnJSONValue::AsInt64() const {
  Int64 v = 0;
  double d = 0;
  switch (FValue.index()) {
    case 1:
      // The integer reading goes first so that long numbers keep their last digits:
      // "9007199254740993" would come out as ...992 by way of a double. Text such as "2.6" or
      // "1e3" fails here and takes the second route, giving 3 and 1000.
      if (TextToInt64(std::get<1>(FValue), v)) return v;
      if (TextToDouble(std::get<1>(FValue), d) && DoubleToInt64(d, v)) return v;
      break;
    case 2: return std::get<2>(FValue);
    case 3:
      if (DoubleToInt64(std::get<3>(FValue), v)) return v;
      break;
    case 4: return std::get<4>(FValue) ? 1 : 0;
    default: break;
  }
  // Reached by an empty value, by text that is no number and by numbers outside the Int64 range.
  CastError(FValue.index(), "Int64");
}

Integer TvrnJSONValue::AsInteger() const {
  Int64 v = 0;
  try {
    v = AsInt64();
  } catch (const EVariantTypeCastError&) {
    // The error is raised again so that its message names Integer, the type the caller asked for,
    // rather than Int64.
    CastError(FValue.index(), "Integer");
  }
  // A value that fits Int64 but not 32 bits is an error here; it is not cut down to its low bits.
  if (v < INT32_MIN || v > INT32_MAX) CastError(FValue.index(), "Integer");
  return static_cast<Integer>(v);
}

double TvrnJSONValue::AsDouble() const {
  double d = 0;
  switch (FValue.index()) {
    case 1:
      if (TextToDouble(std::get<1>(FValue), d)) return d;
      break;
    // Above 2^53 neighbouring whole numbers can fall on the same double, which is why operator==
    // compares whole numbers before it turns to AsDouble.
    case 2: return static_cast<double>(std::get<2>(FValue));
    case 3: return std::get<3>(FValue);
    case 4: return std::get<4>(FValue) ? 1 : 0;
    default: break;
  }
  CastError(FValue.index(), "Double");
}

bool TvrnJSONValue::AsBoolean() const {
  switch (FValue.index()) {
    case 1: {
      const std::string& s = std::get<1>(FValue);
      // The two words match in any letter case. Other text must read as a number, where nonzero
      // means true: "0.0" is false, "2" is true and "yes" throws.
      if (SameText(s, "true")) return true;
      if (SameText(s, "false")) return false;
      double d = 0;
      if (TextToDouble(s, d)) return d != 0;
      break;
    }
    case 2: return std::get<2>(FValue) != 0;
    case 3: return std::get<3>(FValue) != 0;
    case 4: return std::get<4>(FValue);
    default: break;
  }
  CastError(FValue.index(), "Boolean");
}

namespace {

// A whole number exactly: an Int64, or text that reads as one.
bool ExactInt64(const std::variant<std::monostate, std::string, Int64, double, bool>& aValue, Int64& aResult) {
  // A double is refused even when it is whole, as is text like "1.0"; operator== then compares
  // such pairs as doubles.
  if (aValue.index() == 2) {
    aResult = std::get<2>(aValue);
    return true;
  }
  return aValue.index() == 1 && TextToInt64(std::get<1>(aValue), aResult);
}

}  // namespace

bool TvrnJSONValue::operator==(const TvrnJSONValue& aOther) const {
  // Values of one kind compare directly, without conversion, so the strings "1" and "1.0" differ
  // although the Int64 1 equals either of them.
  if (FValue.index() == aOther.FValue.index()) return FValue == aOther.FValue;
  if (IsEmpty() || aOther.IsEmpty()) return false;
  // Different kinds: equal when both read as the same Boolean or number.
  try {
    // One Boolean side turns the whole comparison into a Boolean one, so true equals 5 and also
    // the text "TRUE".
    if (IsBoolean() || aOther.IsBoolean()) return AsBoolean() == aOther.AsBoolean();
    Int64 a = 0;
    Int64 b = 0;
    // Comparing as Int64 keeps numbers beyond 2^53 apart where AsDouble would round them together.
    if (ExactInt64(FValue, a) && ExactInt64(aOther.FValue, b)) return a == b;
    return AsDouble() == aOther.AsDouble();
  } catch (const EVariantTypeCastError&) {
    // A side that cannot be converted, such as "abc" against 5, makes the values unequal; the
    // comparison does not let the cast error out.
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Escaping
// ---------------------------------------------------------------------------------------------

namespace {

void AppendHex4(std::string& aOut, uint32_t aUnit) {
  static const char* digits = "0123456789ABCDEF";
  aOut += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) aOut += digits[(aUnit >> shift) & 15];
}

// The lead byte carries the length and the top bits, and each following byte carries six more:
// U+00E9 becomes C3 A9. Surrogates are not checked here; JSONStringValue replaces unpaired ones
// before it calls.
void AppendUTF8(std::string& aOut, uint32_t aCode) {
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

constexpr uint32_t cReplacement = 0xFFFD;

// The code point of the UTF-8 sequence at aText[i] (i advanced past it), or U+FFFD for one
// byte that begins no valid sequence (overlong forms, surrogates and values past U+10FFFF
// included).
uint32_t NextCodePoint(const std::string& aText, size_t& i) {
  // Needs i inside the text and a byte of 0x80 or above. EscapeJSONText handles ASCII itself, and
  // an ASCII byte here would count as invalid because it has no following bytes.
  const Byte b0 = static_cast<Byte>(aText[i]);
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  uint32_t code = extra == 3 ? b0 & 0x07u : extra == 2 ? b0 & 0x0Fu : b0 & 0x1Fu;
  // The smallest code point that needs each number of following bytes. Anything lower is an
  // overlong form: C0 AF decodes to 0x2F, which is below 0x80, and is rejected.
  static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  bool valid = b0 < 0xF5 && extra > 0;
  for (int k = 1; valid && k <= extra; ++k) {
    if (i + static_cast<size_t>(k) >= aText.size()) {
      valid = false;
      break;
    }
    const Byte b = static_cast<Byte>(aText[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) valid = false;
    code = (code << 6) | (b & 0x3Fu);
  }
  if (valid && (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
  if (!valid) {
    // Skipping a single byte lets decoding pick up again at the very next one. For E2 41 the
    // result is U+FFFD, and the 41 is then read as an ordinary "A".
    ++i;
    return cReplacement;
  }
  i += static_cast<size_t>(extra) + 1;
  return code;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at aText[i], or -1.
int32_t Hex4(const std::string& aText, size_t i) {
  // Running out of text counts as a bad escape, so callers may pass an index near or at the end.
  if (i + 4 > aText.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(aText[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string EscapeJSONText(const std::string& aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 8);
  for (size_t i = 0; i < aText.size();) {
    const Byte b = static_cast<Byte>(aText[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (b < 32)
            AppendHex4(out, b);
          else
            out += static_cast<char>(b);
      }
      continue;
    }
    uint32_t code = NextCodePoint(aText, i);
    if (code >= 0x10000) {
      // A code point past U+FFFF needs a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top
      // ten bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
      code -= 0x10000;
      AppendHex4(out, 0xD800 + (code >> 10));
      AppendHex4(out, 0xDC00 + (code & 0x3FF));
    } else {
      AppendHex4(out, code);
    }
  }
  return out;
}

std::string JSONStringValue(const std::string& aStored) {
  std::string out;
  out.reserve(aStored.size());
  for (size_t i = 0; i < aStored.size();) {
    char c = aStored[i];
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= aStored.size()) {
      out += c;
      ++i;
      continue;
    }
    char e = aStored[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        int32_t unit = Hex4(aStored, i);
        if (unit < 0) {
          AppendUTF8(out, cReplacement);
          break;
        }
        i += 4;
        uint32_t code = static_cast<uint32_t>(unit);
        if (code >= 0xD800 && code <= 0xDBFF) {
          int32_t low = i + 1 < aStored.size() && aStored[i] == '\\' && aStored[i + 1] == 'u' ? Hex4(aStored, i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Joins the ten bits of each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which
            // is U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            // i does not move past what follows, so an escape that was no low surrogate is decoded
            // on its own in the next round.
            code = cReplacement;
          }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          code = cReplacement;
        }
        AppendUTF8(out, code);
        break;
      }
      // Covers the quote, the backslash and the slash; an unknown escape likewise yields the
      // character after the backslash.
      default: out += e; break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------------------------

IvrnJSONPtr TvrnObjectJSON::JSONObject() {
  // The child document is made on first use, and that turns a member of any type but a list into
  // an object. GetNode, GetItem and their setters come through here, so even a lookup on a plain
  // member has this effect.
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TvrnJSON>();
    if (FJSONType != vrnJSONList) FJSONType = vrnJSONObject;
  }
  return FJSONObject;
}

IvrnObjectJSONPtr TvrnObjectJSON::GetNode(const std::string& aName) { return JSONObject()->GetNode(aName); }

void TvrnObjectJSON::SetNode(const std::string& aName, const IvrnObjectJSONPtr& aValue) {
  JSONObject()->SetNode(aName, aValue);
}

IvrnObjectJSONPtr TvrnObjectJSON::GetItem(Integer i) { return JSONObject()->GetItem(i); }

void TvrnObjectJSON::SetItem(Integer i, const IvrnObjectJSONPtr& aValue) { JSONObject()->SetItem(i, aValue); }

TvrnJSONValue TvrnObjectJSON::Value() {
  switch (FJSONType) {
    case vrnJSONObject: return JSONObject()->Text();
    case vrnJSONList: {
      IvrnJSONPtr child = JSONObject();
      // The child's Text() picks its brackets by this flag, so it must be set before the call.
      child->SetIsArray(true);
      return child->Text();
    }
    default: return FValue;
  }
}

// Looks at the child without creating one, so counting leaves the member's type alone.
Integer TvrnObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

// ---------------------------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------------------------

IvrnObjectJSONPtr TvrnJSON::GetNode(const std::string& aName) const {
  // A linear search in which the first of several equal names wins. Names are compared as stored:
  // the reader keeps them as they stand between the quotes, and AddMember may have escaped them.
  for (const IvrnObjectJSONPtr& m : FData)
    if (m && m->Name() == aName) return m;
  return nullptr;
}

void TvrnJSON::SetNode(const std::string& aName, const IvrnObjectJSONPtr& aValue) {
  for (IvrnObjectJSONPtr& m : FData)
    if (m && m->Name() == aName) {
      // Replaces the member object itself, so pointers to the old one no longer lead into this
      // document. An unknown name changes nothing; AddPair, AddObject and AddArray are the calls
      // that append.
      m = aValue;
      return;
    }
}

IvrnObjectJSONPtr TvrnJSON::GetItem(Integer i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return FData[static_cast<size_t>(i)];
}

void TvrnJSON::SetItem(Integer i, const IvrnObjectJSONPtr& aValue) {
  if (i >= 0 && i < Count()) FData[static_cast<size_t>(i)] = aValue;
}

IvrnObjectJSONPtr TvrnJSON::AddMember(const std::string& aName, TvrnJSONtype aType, const TvrnJSONValue& aValue,
                                      const std::string* aText) {
  // The lookup below must use the same escaped form that is stored, or adding a name with a quote
  // in it twice would give two members.
  const std::string name = FEscapeStrings ? EscapeJSONText(aName) : aName;
  // An existing member keeps its place and takes the new value with the type and quoting
  // that value calls for, as a new member would.
  std::shared_ptr<TvrnObjectJSON> member = std::dynamic_pointer_cast<TvrnObjectJSON>(GetNode(name));
  bool fresh = !member;
  if (fresh) member = std::make_shared<TvrnObjectJSON>(name, aType);
  // The type is set before JSONObject() is called below, because that call keeps a list a list but
  // makes an object of anything else.
  member->SetJSONType(aType);
  member->SetQuoted(true);
  member->Clear();
  member->SetValue(TvrnJSONValue());
  switch (aType) {
    case vrnJSONObject:
    // Reading has its own error state: after a fault the child keeps the members read up to there
    // and its FReadError tells the place, while this member is added all the same.
    case vrnJSONList: member->JSONObject()->Read(aText ? *aText : std::string()); break;
    case vrnJSONString: {
      // Embedded JSON is written as it is: escaping it would break it.
      bool embedded = aText && !aText->empty() && ((*aText)[0] == '{' || (*aText)[0] == '[');
      member->SetQuoted(!embedded);
      member->SetValue(FEscapeStrings && !embedded ? EscapeJSONText(*aText) : *aText);
      break;
    }
    default: member->SetValue(aValue); break;
  }
  // A new member joins the document once it is fully set up, so an exception on the way leaves the
  // list as it was.
  if (fresh) FData.push_back(member);
  return member;
}

IvrnObjectJSONPtr TvrnJSON::AddPair(const std::string& aName, const std::string& aValue) {
  return AddMember(aName, vrnJSONString, TvrnJSONValue(), &aValue);
}

IvrnObjectJSONPtr TvrnJSON::AddPair(const std::string& aName, Integer aValue) {
  return AddMember(aName, vrnJSONNumber, aValue, nullptr);
}

IvrnObjectJSONPtr TvrnJSON::AddPair(const std::string& aName, Int64 aValue) {
  return AddMember(aName, vrnJSONNumber, aValue, nullptr);
}

IvrnObjectJSONPtr TvrnJSON::AddPair(const std::string& aName, double aValue) {
  return AddMember(aName, vrnJSONNumber, aValue, nullptr);
}

IvrnObjectJSONPtr TvrnJSON::AddPair(const std::string& aName, bool aValue) {
  return AddMember(aName, vrnJSONBoolean, aValue ? "true" : "false", nullptr);
}

IvrnObjectJSONPtr TvrnJSON::AddObject(const std::string& aName, const std::string& aValue) {
  return AddMember(aName, vrnJSONObject, TvrnJSONValue(), &aValue);
}

IvrnObjectJSONPtr TvrnJSON::AddArray(const std::string& aName, const std::string& aValue) {
  return AddMember(aName, vrnJSONList, TvrnJSONValue(), &aValue);
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

namespace {

std::string NumberText(const TvrnJSONValue& aValue) {
  // JSON has no form for NaN or infinity.
  if (aValue.IsNumber() && !std::isfinite(aValue.AsDouble())) return "null";
  // DoubleText always writes a point, so a comma can come only from a value held as text: "1,5" is
  // written as 1.5.
  std::string s = aValue.AsString();
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

// Members joined by ",", without a comma left before the closing bracket when the last
// members write nothing.
std::string JoinMembers(const IvrnJSON& aDoc, bool aArrayMode, char aOpen, char aClose) {
  std::string out(1, aOpen);
  const Integer n = aDoc.Count();
  for (Integer i = 0; i < n; ++i) {
    IvrnObjectJSONPtr m = aDoc.GetItem(i);
    // An empty slot, which SetItem or SetNode can leave by storing a null pointer, fails the cast
    // and writes nothing.
    if (auto* member = dynamic_cast<const TvrnObjectJSON*>(m.get())) out += TvrnJSON::GetMemberText(*member, aArrayMode);
    if (i < n - 1 && out.back() != ',') out += ',';
  }
  if (out.back() == ',') out.pop_back();
  out += aClose;
  return out;
}

}  // namespace

std::string TvrnJSON::GetMemberText(const TvrnObjectJSON& aMember, bool aArrayMode) {
  const std::string name = "\"" + aMember.Name() + "\":";
  const std::string prefix = aArrayMode ? std::string() : name;
  const TvrnJSONValue& v = aMember.StoredValue();
  switch (aMember.JSONType()) {
    case vrnJSONString: {
      // No escaping happens on output. Stored text is expected in its escaped form, as the reader
      // leaves it and as AddMember makes it when FEscapeStrings is set.
      std::string text = v.AsString();
      if (aMember.Quoted() && (text.empty() || text[0] != '"')) return prefix + '"' + text + '"';
      return prefix + text;
    }
    case vrnJSONNumber: return prefix + NumberText(v);
    case vrnJSONBoolean:
      // A Boolean may be held as a real bool or as text, which is how the reader stores it. The
      // real one is spelled out here because AsString would give "True".
      if (v.IsBoolean()) return prefix + (v.AsBoolean() ? "true" : "false");
      return prefix + v.AsString();
    case vrnJSONNull: return prefix + (v.IsEmpty() ? std::string("null") : v.AsString());
    case vrnJSONObject: {
      const IvrnJSONPtr& child = aMember.ChildDocument();
      return prefix + (child ? child->Text() : std::string("{}"));
    }
    case vrnJSONList: {
      const IvrnJSONPtr& child = aMember.ChildDocument();
      // A list gets square brackets whatever the child's own FIsArray says, whereas an object
      // member leaves the choice to its child's Text().
      std::string items = child ? JoinMembers(*child, true, '[', ']') : std::string("[]");
      // A named list keeps its name also among array items; in an object even an empty name is
      // written, or {"":[]} would come out as {[]}.
      return (aArrayMode && aMember.Name().empty() ? std::string() : name) + items;
    }
    // A member of undefined type writes nothing, not even its name.
    default: return std::string();
  }
}

std::string TvrnJSON::Text() const {
  if (FData.empty()) return FIsArray ? "[]" : "{}";
  return JoinMembers(*this, FIsArray, FIsArray ? '[' : '{', FIsArray ? ']' : '}');
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

// One pass of Read over a text. Every member is appended as soon as it is complete; the first
// fault stops the pass and names the place.
class TJSONReader {
 public:
  // Keeps a reference, not a copy, so the text must outlive the reader.
  explicit TJSONReader(const std::string& aText) : S(aText) {}

  bool ReadDocument(TvrnJSON& aDoc) {
    // Only an array must start at the very first character; an object may follow blanks.
    aDoc.FIsArray = !S.empty() && S[0] == '[';
    // The outermost document is level 1; ReadValue adds one for each nested object or list.
    if (!(aDoc.FIsArray ? ReadList(aDoc, 1) : ReadObject(aDoc, 1))) return false;
    SkipSpace();
    if (P < S.size()) return Fail("text after the end of the document");
    return true;
  }

  std::string Error;

 private:
  bool Fail(const std::string& aWhat) {
    // P counts from zero and the message from one. The place is where P stands at the time, so P
    // must not move on before Fail is called.
    Error = "JSON: " + aWhat + " at position " + IntToStr(static_cast<Int64>(P) + 1);
    return false;
  }

  void SkipSpace() {
    while (P < S.size()) {
      char c = S[P];
      // Blanks also cover form feeds, and a "#" starts a comment that runs to the end of its line.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++P;
      } else if (c == '#') {
        while (P < S.size() && S[P] != '\n') ++P;
      } else {
        break;
      }
    }
  }

  bool Open(char aBracket, Integer aDepth) {
    if (P >= S.size() || S[P] != aBracket) return Fail(std::string("'") + aBracket + "' expected");
    // The reader calls itself for each level, so this limit bounds the stack that a deeply nested
    // text can use. It is tested before the bracket is consumed.
    if (aDepth > TvrnJSON::MaxDepth) return Fail("nesting deeper than " + IntToStr(TvrnJSON::MaxDepth) + " levels");
    ++P;
    return true;
  }

  bool ReadObject(TvrnJSON& aDoc, Integer aDepth) {
    SkipSpace();
    if (!Open('{', aDepth)) return false;
    for (;;) {
      SkipSpace();
      if (P >= S.size()) return Fail("'}' expected");
      if (S[P] == '}') {
        ++P;
        return true;
      }
      if (S[P] != '"') return Fail("member name expected");
      std::string name;
      if (!ReadString(name)) return false;
      SkipSpace();
      if (P >= S.size() || S[P] != ':') return Fail("':' expected");
      ++P;
      if (!ReadValue(aDoc, name, aDepth)) return false;
      SkipSpace();
      // The comma is optional, so {"a":1 "b":2} and a trailing comma are both accepted. A second
      // comma in a row is not: the next round finds it where a member name should be.
      if (P < S.size() && S[P] == ',') ++P;
    }
  }

  bool ReadList(TvrnJSON& aDoc, Integer aDepth) {
    if (!Open('[', aDepth)) return false;
    for (;;) {
      SkipSpace();
      if (P >= S.size()) return Fail("']' expected");
      if (S[P] == ']') {
        ++P;
        return true;
      }
      // List items are members with an empty name. A doubled comma as in [1,,2] ends here with
      // "value expected".
      if (!ReadValue(aDoc, std::string(), aDepth)) return false;
      SkipSpace();
      if (P < S.size() && S[P] == ',') ++P;
    }
  }

  bool ReadValue(TvrnJSON& aDoc, const std::string& aName, Integer aDepth) {
    SkipSpace();
    if (P >= S.size()) return Fail("value expected");
    // One reader handles the whole text, so the count takes in nested members and limits the
    // total, not the size of a single object or list.
    if (++Members > TvrnJSON::MaxMembers) return Fail("more than " + IntToStr(TvrnJSON::MaxMembers) + " members");
    const char c = S[P];
    std::string text;
    TvrnJSONtype type = vrnJSONUndefined;
    auto member = std::make_shared<TvrnObjectJSON>(aName, vrnJSONUndefined);
    if (c == '"') {
      if (!ReadString(text)) return false;
      type = vrnJSONString;
    } else if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      if (!ReadNumber(text)) return false;
      type = vrnJSONNumber;
    } else if (c == '[' || c == '{') {
      auto child = std::make_shared<TvrnJSON>();
      child->SetIsArray(c == '[');
      // When a nested value fails, its child is dropped without being attached. The outer document
      // keeps the members completed before it and nothing of the broken one.
      if (!(c == '[' ? ReadList(*child, aDepth + 1) : ReadObject(*child, aDepth + 1))) return false;
      member->SetJSONObject(child);
      type = c == '[' ? vrnJSONList : vrnJSONObject;
    } else {
      for (const char* word : {"true", "false", "null"}) {
        std::string_view w(word);
        // The words match in any letter case, but the lower-case spelling is what gets stored.
        // What follows the word is not examined here; in "truex" the x fails at the next step.
        if (S.size() - P >= w.size() && SameText(std::string_view(S).substr(P, w.size()), w)) {
          P += w.size();
          text = word;
          type = text == "null" ? vrnJSONNull : vrnJSONBoolean;
          break;
        }
      }
      if (type == vrnJSONUndefined) return Fail("value expected");
    }
    member->SetJSONType(type);
    // Numbers stay text too, so their digits are kept as written until AsInt64 or AsDouble is
    // asked for. Lists and objects have their content in the child instead.
    if (type != vrnJSONList && type != vrnJSONObject) member->SetValue(std::move(text));
    aDoc.Append(member);
    return true;
  }

  // The text between the quotes, as it stands. A backslash takes the next character with it
  // (and "\u" four more). A quote right after an escaped backslash closes the string only when
  // what follows it could follow a string (blanks, then "}", "]", ",", ":" or the end);
  // otherwise it is taken as content together with the character after it, which lets text
  // with doubly escaped quotes through.
  bool ReadString(std::string& aOut) {
    const size_t start = ++P;
    bool afterEscapedBackslash = false;
    while (P < S.size()) {
      const char c = S[P];
      if (c == '\\') {
        if (P + 1 >= S.size()) break;
        afterEscapedBackslash = S[P + 1] == '\\';
        // The jump may go past the end of a cut-off text. The loop then ends, and P is brought
        // back to the end before the error is reported.
        P += S[P + 1] == 'u' ? 6 : 2;
        continue;
      }
      // In {"a":"x\\"y"} the quote after the two backslashes is followed by y, so it is content
      // and the string ends at the next quote, giving x\\"y. In {"a":"x\\"} a brace follows, so
      // the quote closes the string.
      if (c == '"' && !(afterEscapedBackslash && !ClosingQuote(P + 1))) {
        aOut.assign(S, start, P - start);
        ++P;
        return true;
      }
      if (c == '"') ++P;  // the quote is content, and the character after it too
      afterEscapedBackslash = false;
      ++P;
    }
    P = S.size();
    return Fail("unterminated string");
  }

  bool ClosingQuote(size_t aAt) const {
    while (aAt < S.size() && (S[aAt] == ' ' || S[aAt] == '\t' || S[aAt] == '\n' || S[aAt] == '\r' || S[aAt] == '\f'))
      ++aAt;
    return aAt >= S.size() || S[aAt] == '}' || S[aAt] == ']' || S[aAt] == ',' || S[aAt] == ':';
  }

  bool ReadNumber(std::string& aOut) {
    const size_t start = P;
    auto digits = [&] {
      size_t from = P;
      while (P < S.size() && S[P] >= '0' && S[P] <= '9') ++P;
      return P > from;
    };
    auto digitAt = [&](size_t i) { return i < S.size() && S[i] >= '0' && S[i] <= '9'; };
    if (S[P] == '+' || S[P] == '-') ++P;
    if (!digits()) return Fail("digit expected");
    // The point belongs to the number when a digit follows. In "1." the number ends at 1 and the
    // point is left for the caller, which rejects it.
    if (P < S.size() && S[P] == '.' && digitAt(P + 1)) {
      ++P;
      digits();
    }
    if (P < S.size() && (S[P] == 'e' || S[P] == 'E')) {
      size_t sign = P + 1 < S.size() && (S[P + 1] == '+' || S[P + 1] == '-') ? 1 : 0;
      // An exponent without digits is left unread in the same way: "1e+5" is taken whole, but
      // "1e+" gives just 1.
      if (digitAt(P + 1 + sign)) {
        P += 1 + sign;
        digits();
      }
    }
    aOut.assign(S, start, P - start);
    return true;
  }

  const std::string& S;
  size_t P = 0;
  Integer Members = 0;
};

bool TvrnJSON::Read(const std::string& aText) {
  // Old members, the array flag and the old error go first, so a reused document shows nothing of
  // its last text. After a failed read the members completed before the fault remain, so callers
  // must go by the result.
  Clear();
  FIsArray = false;
  FReadError.clear();
  TJSONReader reader(aText);
  if (reader.ReadDocument(*this)) return true;
  FReadError = reader.Error;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------------------------

namespace {

// Holds the documents created without an owner component; Lock must be held whenever List is
// touched.
struct THolders {
  std::mutex Lock;
  std::vector<TOwned<TvrnOwnerComponent>> List;
};

THolders& Holders() {
  // A local static is built on first use, and the language makes that safe when several threads
  // arrive at once.
  static THolders holders;
  return holders;
}

}  // namespace

TvrnOwnerComponent::~TvrnOwnerComponent() {
  // The document can outlive its holder through other shared pointers, so its plain back pointer
  // must be cleared here. FInstance is released after this body, so the document still exists at
  // this point.
  if (auto* doc = dynamic_cast<TvrnJSON*>(FInstance.get()); doc && doc->FHolder == this) doc->FHolder = nullptr;
}

IvrnJSONPtr CreateJSONDocument(TComponent* aOwner) {
  auto doc = std::make_shared<TvrnJSON>();
  TOwned<TvrnOwnerComponent> holder = MakeOwned<TvrnOwnerComponent>(aOwner);
  // The holder shares ownership of the document while the document points back with a plain
  // pointer; two owning pointers would keep both alive forever.
  holder->FInstance = doc;
  doc->FHolder = holder.get();
  if (aOwner) {
    holder.release();  // aOwner frees it
  } else {
    THolders& h = Holders();
    std::lock_guard<std::mutex> lock(h.Lock);
    // Without an owner the list keeps the holder, and so the document, until FreeJSONDocument is
    // called or the process ends, even if the caller drops its pointer.
    h.List.push_back(std::move(holder));
  }
  return doc;
}

void FreeJSONDocument(const IvrnJSONPtr& aJSON) {
  if (!aJSON) return;
  // Declared outside the locked block so that the holder's destructor runs after the mutex is
  // released. The mutex is not recursive, so a destructor that came back to this list under the
  // lock would hang.
  TOwned<TvrnOwnerComponent> found;
  {
    THolders& h = Holders();
    std::lock_guard<std::mutex> lock(h.Lock);
    for (auto it = h.List.begin(); it != h.List.end(); ++it)
      if ((*it)->FInstance == aJSON) {
        found = std::move(*it);
        h.List.erase(it);
        break;
      }
  }
  if (found) return;  // the holder goes here, outside the lock
  // Not in the list, so the holder belongs to a component. A non-null FHolder means it still
  // exists, since its destructor clears the field; a second call for the same document therefore
  // does nothing. The caller's own pointer stays valid.
  if (auto* doc = dynamic_cast<TvrnJSON*>(aJSON.get()); doc && doc->FHolder) FreeObject(doc->FHolder);
}

}  // namespace vrn
