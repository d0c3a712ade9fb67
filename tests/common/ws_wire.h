// WebSocket messages as a test's raw peer writes and reads them when they are too large to hold
// whole, and the first message of a wire kept whole in a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace vrn::test {

// A binary message of aSize octets, aOctet(i) each, masked, made and handed to aSend(piece) a
// piece at a time (the peer never holds it whole); false when a send fails.
template <class TSend, class TOctet>
bool SendMessageInPieces(TSend&& aSend, uint64_t aSize, TOctet&& aOctet) {
  const char key[4] = {0x3A, 0x51, 0x0C, 0x6E};
  std::string head = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) head += static_cast<char>((aSize >> (8 * i)) & 0xFF);
  head.append(key, 4);
  if (!aSend(head)) return false;
  std::string piece;
  for (uint64_t at = 0; at < aSize; at += piece.size()) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(1 << 20, aSize - at)));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(aOctet(at + i) ^ key[(at + i) % 4]);
    if (!aSend(piece)) return false;
  }
  return true;
}

// How many octets of the server's message (its unmasked frames up to the last) arrive in order
// as aOctet(i) says, read through aReceive(count), which gives fewer when the time is up or the
// connection ended; checked a piece at a time, it stops at the first octet that differs.
template <class TReceive, class TOctet>
uint64_t ReceiveMessageInPieces(TReceive&& aReceive, TOctet&& aOctet) {
  uint64_t good = 0;
  for (bool last = false; !last;) {
    const std::string head = aReceive(2);
    if (head.size() < 2) return good;
    last = (static_cast<uint8_t>(head[0]) & 0x80) != 0;
    uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
    if (length >= 126) {
      const std::string extended = aReceive(length == 126 ? 2 : 8);
      length = 0;
      for (char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
    }
    while (length > 0) {
      const std::string part = aReceive(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
      if (part.empty()) return good;
      for (size_t i = 0; i < part.size(); ++i)
        if (part[i] != aOctet(good + i)) return good + i;
      good += part.size();
      length -= part.size();
    }
  }
  return good;
}

// The payload of the unmasked frame that starts at aAt in aWire, as much of it as aWire holds.
inline std::string FramePayloadAt(const std::string& aWire, size_t aAt) {
  if (aAt + 2 > aWire.size()) return "";
  uint64_t length = static_cast<uint8_t>(aWire[aAt + 1]) & 0x7F;
  size_t at = aAt + 2;
  if (length >= 126) {
    const size_t octets = length == 126 ? 2 : 8;
    length = 0;
    for (size_t i = 0; i < octets && at < aWire.size(); ++i, ++at) length = (length << 8) | static_cast<uint8_t>(aWire[at]);
  }
  return at > aWire.size() ? "" : aWire.substr(at, static_cast<size_t>(length));
}

}  // namespace vrn::test
