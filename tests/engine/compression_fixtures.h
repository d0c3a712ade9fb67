// Shared by the compression tests: wire bytes written as hex, reproducible payloads, and an
// inflater that stands for any RFC 7692 peer (plain zlib, one stream kept across messages).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "rtl/types.h"

namespace vrn::test {

// "f2 48 cd" -> bytes; spaces are ignored.
inline TBytes Hex(const std::string& aText) {
  TBytes out;
  std::string digits;
  for (char c : aText)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const TBytes& aBytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : aBytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

inline TBytes RandomBytes(size_t aSize, uint32_t aSeed) {
  std::mt19937 gen(aSeed);
  TBytes out(aSize);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Text that compresses well but not trivially: words drawn from a small vocabulary.
inline TBytes CompressibleBytes(size_t aSize, uint32_t aSeed) {
  static const char* words[] = {"socket ", "frame ", "deflate ", "window ", "message ",
                                "ping ",   "pong ",  "close ",   "server ", "client\n"};
  std::mt19937 gen(aSeed);
  TBytes out;
  out.reserve(aSize + 16);
  while (out.size() < aSize) {
    const char* w = words[gen() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(aSize);
  return out;
}

// An independent RFC 7692 receiver: one raw inflate stream for the whole connection, fed each
// message with 00 00 FF FF appended.
class TReferenceInflater {
 public:
  explicit TReferenceInflater(int aWindowBits = 15) {
    if (inflateInit2(&FStream, -aWindowBits) != Z_OK) throw std::runtime_error("inflateInit2");
  }
  ~TReferenceInflater() { inflateEnd(&FStream); }
  TReferenceInflater(const TReferenceInflater&) = delete;
  TReferenceInflater& operator=(const TReferenceInflater&) = delete;

  TBytes Inflate(TBytes aPayload) {
    aPayload.insert(aPayload.end(), {0x00, 0x00, 0xFF, 0xFF});
    TBytes out;
    uint8_t buffer[16384];
    FStream.next_in = aPayload.data();
    FStream.avail_in = static_cast<uInt>(aPayload.size());
    do {
      FStream.next_out = buffer;
      FStream.avail_out = sizeof(buffer);
      int r = inflate(&FStream, Z_SYNC_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("inflate " + std::to_string(r));
      out.insert(out.end(), buffer, buffer + (sizeof(buffer) - FStream.avail_out));
    } while (FStream.avail_in > 0 || FStream.avail_out == 0);
    return out;
  }

 private:
  z_stream FStream{};
};

// One message compressed as an RFC 7692 peer sends it: raw deflate, flushed, with the trailing
// 00 00 FF FF taken off. Each call is a stream of its own, which any receiver can inflate.
inline TBytes ReferenceDeflate(const TBytes& aMessage) {
  z_stream s{};
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  TBytes in = aMessage;
  TBytes out(deflateBound(&s, static_cast<uLong>(in.size())) + 16);
  s.next_in = in.data();
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&s, Z_SYNC_FLUSH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  if (r != Z_OK || out.size() < 4) throw std::runtime_error("deflate " + std::to_string(r));
  out.resize(out.size() - 4);
  return out;
}

}  // namespace vrn::test
