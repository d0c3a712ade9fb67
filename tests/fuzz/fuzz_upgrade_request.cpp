// Arbitrary text as a client's upgrade request head: the request classifiers the servers apply
// to the head, then the upgrade parser under both rule sets (the TCP server's, which recognises
// a line by how it begins, Hixie-76 keys included, and the transport-neutral one, which looks
// for the header names anywhere in a line), then the answer computed from what was parsed.
// None may crash, hang or read out of bounds; refusing the head with the parser's exception is
// fine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/pack_helpers.h"
#include "server/handshake_server.h"

using namespace vrn;

namespace {

void Parse(const TStringList& aLines, bool aTCPRules) {
  try {
    TOwned<TvrnWSHandShakeServer_Base> parsed(aTCPRules ? new TvrnWSHandShakeServer(nullptr, &aLines, 100)
                                                        : new TvrnWSHandShakeServer_Base(&aLines));
    if (parsed->Specification() == spHixie76)
      (void)TvrnWSHandshake::GetHixie76Response(parsed->Key1(), parsed->Key2(), parsed->Key3());
    else
      (void)TvrnWSHandshake::GetSecWebSocketAccept(parsed->Key());
  } catch (const Exception&) {
    // A head the parser refuses.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Lines as the servers split a head: at CR LF, CR or LF.
  TStringList lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.Add(text.substr(start));
      break;
    }
    lines.Add(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  (void)IsWebSocketRequest(&lines);
  (void)IsSessionRequest(&lines);
  (void)IsXHRRequest(&lines);
  (void)IsProtocolPostRequest(&lines);
  (void)IsFlashPolicyRequest(&lines);
  (void)IsEventStreamRequest(&lines);
  (void)GetRequestPathGET(&lines);
  (void)GetRequestPathPOST(&lines);
  Parse(lines, true);
  Parse(lines, false);
  return 0;
}
