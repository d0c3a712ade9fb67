// Arbitrary bytes through a connection's frame reader, on the server side (masks required) or
// the client side, with or without compression negotiated, in every fragment mode, fed in
// pieces so that frames resume across reads. Nothing may crash, hang or read out of bounds;
// protocol errors end the connection with a TvrnWSException.
//
// The first byte chooses the set-up:
//   bit 0     server or client
//   bits 1-2  no compression, permessage-deflate, permessage-deflate without context takeover,
//             deflate-frame
//   bits 3-4  frgOnlyBuffer, frgOnlyFragmented, frgAll
//   bit 5     ValidateUTF8
//   bits 6-7  RFC 6455, or (rarely) Hixie-76 and raw TCP with an end marker
// The second byte is the size of the pieces the rest is fed in (0: all at once).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../engine/memory_connection.h"

using namespace vrn;
using namespace vrn::test;

namespace {

void Negotiate(TMemoryConnection& aConnection, int aKind) {
  if (aKind == 0) return;
  TvrnWSExtensions* ext = aConnection.Extensions();
  if (aKind == 3) {
    ext->DeflateFrame()->SetEnabled(true);
    ext->DecodeExtensions("x-webkit-deflate-frame");
    return;
  }
  ext->PerMessage_Deflate()->SetEnabled(true);
  std::string value = "permessage-deflate";
  if (aKind == 2) value += aConnection.Server() ? "; client_no_context_takeover" : "; server_no_context_takeover";
  ext->DecodeExtensions(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = data[0];
  const size_t piece = data[1];
  data += 2;
  size -= 2;

  auto c = MakeShared<TMemoryConnection>();
  bool server = setup & 1;
  c->Open(server);
  c->MaxMessageSize = 1 << 20;  // keeps each run small; larger lengths are refused early
  c->FragmentedMessages = static_cast<TwsFragmentedMessages>(((setup >> 3) & 3) % 3);
  c->ValidateUTF8 = (setup >> 5) & 1;
  switch (setup >> 6) {
    case 1:
      if ((setup & 0x1E) == 0) {
        c->SetTransport(trpHixie76);
        c->Specification = spHixie76;
      }
      break;
    case 2:
      if ((setup & 0x1E) == 0) {
        c->SetTransport(trpTCP);
        c->TCPEndOfFrameScanBuffer = (setup & 0x20) ? eofScanAllBytes : eofScanLatestBytes;
        c->AddTCPEndOfFrame(0x0D);
        c->AddTCPEndOfFrame(0x0A);
      }
      break;
    default: break;
  }
  Negotiate(*c, (setup >> 1) & 3);
  size_t delivered = 0;
  c->OnMessage = [&](TvrnWSConnection*, const std::string& t) { delivered += t.size(); };
  c->OnBinary = [&](TvrnWSConnection*, TMemoryStream& d) { delivered += static_cast<size_t>(d.Size()); };
  c->OnFragmented = [&](TvrnWSConnection*, TMemoryStream& d, TOpcode, bool) {
    delivered += static_cast<size_t>(d.Size());
  };

  size_t step = piece ? piece : size;
  for (size_t at = 0; at < size && !c->Disconnected(); at += step) {
    size_t n = std::min(step, size - at);
    try {
      c->In().Write(data + at, n);
      c->Pump();
    } catch (const TvrnWSException&) {
    } catch (const EIdException&) {
    }
    c->Out().Clear();
  }
  return 0;
}
