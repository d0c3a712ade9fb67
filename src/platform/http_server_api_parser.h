// The HTTP listener's parsers of outside bytes: the request head (request line and header
// fields, checked strictly enough that a head with two readings is refused), the chunked body
// coding, and the request path as the listener routes it. Pure functions over memory, no I/O;
// the fuzz target tests/fuzz/fuzz_http_api_head.cpp drives all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::httpapi {

// The longest head the listener takes (request line and header fields with their line ends).
constexpr size_t cMaxHeadBytes = 16384;

// Where the blank line that ends a head starts to be looked for again: the caller keeps
// AScanFrom between calls so that a head arriving byte by byte is scanned once. Returns the
// length of the head with its blank line, or 0 while it is incomplete. Lines may end in CR LF
// or LF alone.
size_t FindHeadEnd(std::string_view AData, size_t& VScanFrom);

// False once the first bytes of a head (line ends before it already dropped) cannot begin an
// HTTP request line: a method that is no token or is longer than any method (a TLS hello on
// a plain port, a policy-file request). Answered at once, without waiting for a head's end.
bool CouldBeRequestStart(std::string_view AData);

// The outcome of ParseRequestHead, with the status the listener answers a refusal with.
enum THeadVerdict : uint8_t {
  hvOk,
  hvBadRequest,       // 400: not an HTTP/1.x head, or one with two readings
  hvTooLarge,         // 413: a Content-Length beyond 2^63 - 1
  hvNotImplemented,   // 501: a transfer coding other than chunked
  hvVersion,          // 505: an HTTP version other than 1.0 and 1.1
};

// Verbs numbered as the server's THttpVerb: 1 unknown, 3 OPTIONS .. 19 SEARCH.
constexpr uint32_t cVerbUnknown = 1;

struct THeadField {
  std::string_view Name;
  std::string_view Value;  // without surrounding blanks
  int KnownId;             // 0..40, or -1
};

// A parsed head; every view points into the text given to ParseRequestHead.
struct TRequestHead {
  std::string_view Method;
  uint32_t Verb = cVerbUnknown;
  std::string_view Target;
  uint16_t Major = 1;
  uint16_t Minor = 1;
  std::vector<THeadField> Fields;
  // Index in Fields of the first field of each known id, -1 when absent.
  int Known[41];
  bool HasContentLength = false;
  uint64_t ContentLength = 0;
  bool Chunked = false;
  // The connection may carry another request after this one (version and Connection field).
  bool KeepAlive = true;
  bool ExpectContinue = false;
};

// Parses the head AHead (the bytes FindHeadEnd measured, blank line included).
THeadVerdict ParseRequestHead(std::string_view AHead, TRequestHead& VHead);

// The name of a known request header id (0..40), e.g. "Content-Length".
std::string_view KnownRequestHeaderName(int AId);
// The name of a known response header id (0..29).
std::string_view KnownResponseHeaderName(int AId);
// The verb number of a method, cVerbUnknown for one the table lacks (case matters).
uint32_t VerbOf(std::string_view AMethod);

// Chunked body coding, decoded as bytes arrive. Chunk extensions and trailer fields are read
// and dropped; a size line, extension or trailer line over 4096 bytes, or a size beyond
// 2^60, is an error.
class TChunkedDecoder {
 public:
  // Decodes from AIn into AOut (room AOutRoom): returns the body bytes written; VConsumed tells
  // how much of AIn was used. Stops when AOut is full, AIn is used up, the body ended (Done())
  // or the coding is broken (Failed()).
  size_t Decode(const char* AIn, size_t AInLength, char* AOut, size_t AOutRoom, size_t& VConsumed);
  bool Done() const { return FState == sDone; }
  bool Failed() const { return FState == sFailed; }

 private:
  enum TState : uint8_t { sSize, sExtension, sSizeLF, sData, sDataCR, sDataLF, sTrailer, sTrailerLF, sDone, sFailed };
  TState FState = sSize;
  uint64_t FRemaining = 0;
  bool FHaveDigit = false;
  bool FTrailerEmpty = true;
  size_t FLineLength = 0;
};

// The path of a request target as the listener routes it (in lower case) and shows it in the
// cooked URL: the target's path (for an absolute-form target, the part after its authority),
// %-escapes of unreserved characters decoded, "." and ".." segments resolved (never above the
// root). "/" for a target without a path ("*"). VQuery gets the target's query with its "?".
std::string CookedPath(std::string_view ATarget, std::string& VQuery);

// The host part of a Host field value in lower case, without port and brackets.
std::string HostOfField(std::string_view AHostField);

}  // namespace vrn::httpapi
