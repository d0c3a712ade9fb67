// Arbitrary bytes as every load-balancer message a balancer can send: the text message with its
// length-prefixed JSON header, the binary message behind a Guid, and the control messages. Only
// the documented errors may leave a reader (a length that is no number, a binary message
// shorter than its digits or its Guid). The text of a message read must come back unchanged
// when the message is written and read again (unless its header is too long for three digits):
// the header length and the payload are counted the same way on both sides.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/load_balancer_messages.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TvrnWSLoadBalancerMessage message(nullptr);
  try {
    message.Read(text);
    std::string written;
    try {
      written = message.Write();
    } catch (const EConvertError&) {
      written.clear();
    }
    if (!written.empty()) {
      TvrnWSLoadBalancerMessage again(nullptr);
      again.Read(written);
      if (again.Text != message.Text) __builtin_trap();
    }
  } catch (const EConvertError&) {
  }
  TMemoryStream stream;
  stream.WriteBuffer(data, static_cast<int64_t>(size));
  TvrnWSLoadBalancerBinary binary(nullptr);
  try {
    binary.Read(stream);
  } catch (const EReadError&) {
  }
  TvrnWSLoadBalancerClientConnection connection(nullptr);
  connection.Read(text);
  TvrnWSLoadBalancerServerBinding binding(nullptr);
  binding.Read(text);
  TvrnWSLoadBalancerServerData server(nullptr);
  server.Read(text);
  return 0;
}
