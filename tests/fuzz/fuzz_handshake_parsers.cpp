// Arbitrary text through the parsers of what a peer or a proxy says around a connection: the
// Sec-WebSocket-Extensions offer or answer (as a server and as a client), the Hixie-76 keys,
// line-protocol reply codes and their text, and an HTTP CONNECT proxy's status line. None may
// crash, hang or read out of bounds; refusing bad text with one of our exceptions is fine.
//
// The first byte picks the parser (and, for the extensions, the side and what is enabled).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/extensions.h"
#include "engine/handshake.h"
#include "rtl/strings.h"
#include "transport/proxy/http_proxy.h"
#include "transport/text/reply.h"

using namespace vrn;

namespace {

void Extensions(uint8_t aSetup, const std::string& aText) {
  TOwned<TvrnWSExtensions> extensions = MakeOwned<TvrnWSExtensions>();
  extensions->SetMode((aSetup & 0x10) ? appServer : appClient);
  extensions->PerMessage_Deflate()->SetEnabled((aSetup & 0x20) != 0);
  extensions->DeflateFrame()->SetEnabled((aSetup & 0x40) != 0);
  extensions->DecodeExtensions(aText);
  TStringList header;
  extensions->WriteHeader(&header);
  (void)extensions->Compression();
}

void Hixie76Keys(const std::string& aText) {
  // Key1, key2 and key3 split at the first two line ends.
  const size_t first = aText.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : aText.find('\n', first + 1);
  const std::string key1 = aText.substr(0, first);
  const std::string key2 = first == std::string::npos ? std::string() : aText.substr(first + 1, second - first - 1);
  const std::string key3 = second == std::string::npos ? std::string() : aText.substr(second + 1);
  Cardinal number = 0;
  Cardinal spaces = 0;
  TvrnWSHandshake::GetHixie76KeyNumber(key1, number, spaces);
  (void)TvrnWSHandshake::GetHixie76Response(key1, key2, key3);
}

void ReplyLines(const std::string& aText) {
  TIdReplyRFC reply;
  TStringList lines;
  lines.SetText(aText);
  reply.SetFormattedReply(&lines);
  (void)reply.NumericCode();
  (void)reply.FormattedReply()->Text();
  for (int i = 0; i < lines.Count(); ++i) (void)reply.IsEndMarker(lines[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (selector % 4) {
      case 0: Extensions(selector, text); break;
      case 1: Hixie76Keys(text); break;
      case 2: ReplyLines(text); break;
      case 3: (void)ParseHttpProxyStatusLine(text); break;
    }
  } catch (const Exception&) {
    // Refusing bad input with one of our exceptions is fine.
  }
  return 0;
}
