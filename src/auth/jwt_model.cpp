/*
 * Holds the token's header and payload, renders them as JSON, and converts between bytes and the
 * unpadded base64url segments of a token. JSONText rebuilds the JSON from the typed fields and
 * then adds the custom key and value lines, so fields can be changed freely between calls.
 * Encoding goes through ordinary base64 and then swaps the alphabet; general decoding reverses
 * that, while signatures have their own stricter decoder. The remaining functions map algorithm
 * names, search JSON members and read the clock.
 */
#include "auth/jwt_model.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"
#include "transport/text/coder_mime.h"

namespace vrn {

namespace {

// Indexed by the enum's numeric value, so the entries must stay in the enum's order.
// JWTAlgorithmToString checks the upper bound before indexing.
const char* const kAlgorithmNames[] = {"",      "HS256", "HS384", "HS512", "RS256",
                                       "RS384", "RS512", "ES256", "ES384", "ES512"};

}  // namespace

std::string JWTAlgorithmToString(TvrnHTTP_JWT_Algorithm aValue) {
  return aValue <= jwtES512 ? kAlgorithmNames[aValue] : "";
}

// The match is exact and case-sensitive: "hs256", an unknown name and an empty string all give
// jwtNone. The search starts at jwtHS256, which keeps the empty entry out of it.
TvrnHTTP_JWT_Algorithm StringToJWTAlgorithm(const std::string& aValue) {
  for (uint8_t i = jwtHS256; i <= jwtES512; ++i)
    if (aValue == kAlgorithmNames[i]) return static_cast<TvrnHTTP_JWT_Algorithm>(i);
  return jwtNone;
}

// ---------------------------------------------------------------------------------------------
// Header and payload
// ---------------------------------------------------------------------------------------------

IvrnJSON& TvrnHTTP_JWTBase_JSON::JSON() {
  if (!FJSON) FJSON = std::make_shared<TvrnJSON>();
  return *FJSON;
}

TStringList* TvrnHTTP_JWTBase_JSON::KeyValue() {
  if (!FKeyValue) FKeyValue = MakeOwned<TStringList>();
  return FKeyValue.get();
}

// The order matters: DoWriteMembers clears the JSON before writing, so custom pairs have to follow
// it. For the same reason repeated calls do not pile up pairs, and anything put into JSON()
// directly is gone after the next call.
std::string TvrnHTTP_JWTBase_JSON::JSONText() {
  DoWriteMembers();
  DoWriteKeyValues();
  return JSON().Text();
}

void TvrnHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  KeyValue()->Add(aKey + "=" + aValue);
}

void TvrnHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  KeyValue()->Add(aKey + (aValue ? "=true" : "=false"));
}

void TvrnHTTP_JWTBase_JSON::ClearKeyValues() {
  if (FKeyValue) FKeyValue->Clear();
}

void TvrnHTTP_JWTBase_JSON::DoWriteMembers() { JSON().Clear(); }

// The type of a custom claim is worked out from its text: "admin=true" becomes a boolean,
// "level=5" a number, and other values an escaped string. A text value that happens to read as an
// integer is thus written as a number.
void TvrnHTTP_JWTBase_JSON::DoWriteKeyValues() {
  if (!FKeyValue) return;
  IvrnJSON& json = JSON();
  for (int i = 0; i < FKeyValue->Count(); ++i) {
    const std::string line = FKeyValue->Get(i);
    // Only the first '=' separates, so "q=a=b" gives the name q and the value "a=b". A line
    // without '=' becomes a name with an empty string value.
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    int64_t number = 0;
    if (value == "true") json.AddPair(name, true);
    else if (value == "false") json.AddPair(name, false);
    else if (TryStrToInt64(value, number)) json.AddPair(name, static_cast<Int64>(number));
    else json.AddPair(name, EscapeJSONString(value));
  }
}

// The target's own key and value lines stay as they were. A new field has to be added here as well
// as in DoWriteMembers, or copies will lose it.
void TvrnHTTP_JWTHeader::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWTHeader*>(Source)) {
    alg = src->alg;
    typ = src->typ;
    kid = src->kid;
    return;
  }
  TvrnHTTP_JWTBase_JSON::Assign(Source);
}

void TvrnHTTP_JWTHeader::DoWriteMembers() {
  // The inherited call empties the JSON, so it must precede the pairs below.
  TvrnHTTP_JWTBase_JSON::DoWriteMembers();
  IvrnJSON& json = JSON();
  json.AddPair("alg", JWTAlgorithmToString(alg));
  json.AddPair("typ", EscapeJSONString(typ));
  if (!kid.empty()) json.AddPair("kid", EscapeJSONString(kid));
}

void TvrnHTTP_JWTPayload::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTP_JWTPayload*>(Source)) {
    aud = src->aud;
    exp = src->exp;
    iat = src->iat;
    nbf = src->nbf;
    iss = src->iss;
    jti = src->jti;
    sub = src->sub;
    return;
  }
  TvrnHTTP_JWTBase_JSON::Assign(Source);
}

// Empty strings and times of 0 or less count as unset and are left out, so a claim cannot be sent
// with such a value through these fields.
void TvrnHTTP_JWTPayload::DoWriteMembers() {
  TvrnHTTP_JWTBase_JSON::DoWriteMembers();
  IvrnJSON& json = JSON();
  if (!iss.empty()) json.AddPair("iss", EscapeJSONString(iss));
  if (!sub.empty()) json.AddPair("sub", EscapeJSONString(sub));
  if (!aud.empty()) json.AddPair("aud", EscapeJSONString(aud));
  if (!jti.empty()) json.AddPair("jti", EscapeJSONString(jti));
  if (iat > 0) json.AddPair("iat", iat);
  if (exp > 0) json.AddPair("exp", exp);
  if (nbf > 0) json.AddPair("nbf", nbf);
}

// ---------------------------------------------------------------------------------------------
// Segments
// ---------------------------------------------------------------------------------------------

std::string BytesToBase64Text(const TIdBytes& aBytes) { return TIdEncoderMIME::EncodeBytes(aBytes); }

// Line breaks are dropped, the two characters unsuited to URLs are replaced and trailing padding
// is removed: "+/8=" becomes "-_8".
std::string Base64ToBase64URL(const std::string& aText) {
  std::string r;
  r.reserve(aText.size());
  for (char c : aText) {
    if (c == '\r' || c == '\n') continue;
    r += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!r.empty() && r.back() == '=') r.pop_back();
  return r;
}

std::string Base64URLToBase64(const std::string& aText) {
  std::string r;
  r.reserve(aText.size() + 3);
  for (char c : aText) r += c == '-' ? '+' : c == '_' ? '/' : c;
  // Pads to a multiple of four: 6 characters get two '=', 7 get one and 8 get none. A length of 5
  // gets three, which Base64TextToBytes rejects, since it accepts at most two as padding.
  r.append((4 - r.size() % 4) % 4, '=');
  return r;
}

// Throws EConvertError on a length that is not a multiple of four or on a foreign character, line
// breaks included. Empty text gives no bytes.
TIdBytes Base64TextToBytes(const std::string& aText) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (aText.size() % 4 != 0) throw EConvertError("Invalid base64 text");
  size_t fill = 0;
  while (fill < 2 && fill < aText.size() && aText[aText.size() - 1 - fill] == '=') ++fill;
  TIdBytes out;
  out.reserve(aText.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < aText.size() - fill; ++i) {
    const int v = value(aText[i]);
    if (v < 0) throw EConvertError("Invalid base64 text");
    // Each character adds 6 bits, and a byte is taken from the top once 8 are waiting. For "TWE=",
    // T and W (19, 22) make 1238, whose upper 8 of 12 bits are 77; E then completes 97. Old bits
    // shifted out of acc have already been used.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string EncodeJWTSegment(const TIdBytes& aBytes) { return Base64ToBase64URL(BytesToBase64Text(aBytes)); }

std::string EncodeJWTSegment(const std::string& aText) {
  return EncodeJWTSegment(TIdBytes(aText.begin(), aText.end()));
}

TIdBytes DecodeJWTSegment(const std::string& aSegment) { return Base64TextToBytes(Base64URLToBase64(aSegment)); }

std::string DecodeJWTSegmentText(const std::string& aSegment) {
  const TIdBytes bytes = DecodeJWTSegment(aSegment);
  return std::string(bytes.begin(), bytes.end());
}

// Accepts only the URL alphabet without padding, and reports failure by returning false instead of
// throwing; aBytes may then hold a partial result. Each byte string has one accepted spelling:
// "QQ" decodes to 65 with four zero bits left over, while "QR" would give the same byte but leaves
// 1 and is refused.
bool DecodeJWTSignatureSegment(const std::string& aSegment, TIdBytes& aBytes) {
  aBytes.clear();
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (aSegment.size() % 4 == 1) return false;
  aBytes.reserve(aSegment.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : aSegment) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      aBytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The 2 or 4 bits left over belong to no byte: another value there is another spelling.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Returns the first name met for the second time: members a, b, c, b, a give b. Names are compared
// after JSONStringValue, as in FindJSONMember, so both agree on what counts as the same name.
std::string FirstDuplicateJSONMember(const IvrnJSON& aJSON) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(aJSON.Count()));
  for (Integer i = 0; i < aJSON.Count(); ++i) {
    IvrnObjectJSONPtr member = aJSON.GetItem(i);
    if (!member) continue;
    std::string name = JSONStringValue(member->Name());
    if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    names.push_back(std::move(name));
  }
  return {};
}

// The first match wins, so a later member of the same name is not seen here. Returns null when
// nothing matches.
IvrnObjectJSONPtr FindJSONMember(const IvrnJSON& aJSON, const std::string& aName) {
  for (Integer i = 0; i < aJSON.Count(); ++i) {
    IvrnObjectJSONPtr member = aJSON.GetItem(i);
    if (member && JSONStringValue(member->Name()) == aName) return member;
  }
  return nullptr;
}

// Whole seconds since the Unix epoch, from the system clock, so the result follows adjustments to
// the machine's time.
Int64 JWTUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vrn
