#include "server/request_head.h"

#include <algorithm>

#include "engine/pack_helpers.h"
#include "transport/iocp/iocp_io_handler.h"

namespace vrn {

namespace {

// Request methods whose line, once complete, is worth waiting for.
const char* const cMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};

// The first aCount buffered bytes (fewer when fewer are there), one character each.
std::string Peek(TIdBuffer& aBuffer, Integer aCount) {
  std::string out;
  const Integer n = std::min(aCount, aBuffer.Size());
  out.reserve(static_cast<size_t>(std::max(n, 0)));
  for (Integer i = 0; i < n; ++i) out += static_cast<char>(aBuffer.PeekByte(i));
  return out;
}

// Whether the start of the input is (or may still become) an HTTP request line.
bool LooksLikeHTTPStart(const std::string& aStart) {
  for (const char* method : cMethods) {
    const std::string m(method);
    const size_t n = std::min(m.size(), aStart.size());
    if (aStart.compare(0, n, m, 0, n) == 0) return true;
  }
  return false;
}

// Lines split at CR LF, CR or LF.
void SplitLines(const std::string& aText, TStrings& aLines) {
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      aLines.Add(aText.substr(start));
      break;
    }
    aLines.Add(aText.substr(start, end - start));
    start = end + ((aText[end] == '\r' && end + 1 < aText.size() && aText[end + 1] == '\n') ? 2 : 1);
  }
}

// What a request sends after its head: the 8 key bytes of a Hixie-76 upgrade and, with aBody,
// its body (a Content-Length that is a plain number up to aLimit).
Int64 BytesAfterHead(const std::string& aHead, bool aBody, Int64 aLimit) {
  TStringList lines;
  SplitLines(aHead, lines);
  Int64 body = 0;
  bool key1 = false, key2 = false;
  for (int i = 1; i < lines.Count(); ++i) {
    const std::string& line = lines.Strings(i);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Trim(std::string_view(line).substr(0, colon));
    if (aBody && SameText(name, "Content-Length")) {
      const std::string value = Trim(std::string_view(line).substr(colon + 1));
      Int64 length = 0;
      bool digits = !value.empty() && value.size() <= 18;
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        else length = length * 10 + (c - '0');
      }
      if (digits && length <= aLimit) body = length;
    } else if (SameText(name, "Sec-WebSocket-Key1")) {
      key1 = true;
    } else if (SameText(name, "Sec-WebSocket-Key2")) {
      key2 = true;
    }
  }
  return body + (key1 && key2 ? 8 : 0);
}

}  // namespace

bool InputComesInPasses(TIdIOHandler* aIOHandler) { return aIOHandler && aIOHandler->CompletionPortHandler(); }

TvrnPrefaceState HTTP2PrefaceState(TvrnWSConnectionServer& aConnection) {
  static const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdBuffer* input = lock.InputBuffer();
  TIdIOHandler* io = lock.IOHandler();
  if (!input || !io) return psNone;
  for (;;) {
    const std::string start = Peek(*input, 24);
    if (start.empty() || preface.compare(0, start.size(), start) != 0) return psNone;
    if (start.size() == preface.size()) return psComplete;
    // A transport that does not wait brings the rest to a later pass.
    if (InputComesInPasses(io)) return io->ClosedGracefully() ? psNone : psPartial;
    if (!io->CheckForDataOnSource(std::max<Integer>(aConnection.ReadTimeOut, 1) * 10)) return psNone;
  }
}

TvrnHeadState CollectRequestHead(TvrnWSConnectionServer& aConnection, const TvrnHeadLimits& aLimits,
                                 const std::function<bool()>& aStopping, Integer& aHeadLength) {
  aHeadLength = 0;
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdIOHandler* io = lock.IOHandler();
  TIdBuffer* input = lock.InputBuffer();
  if (!io || !input) return hsRefused;
  const Int64 limit = aLimits.MaxSize;
  const Integer readTimeOut = aLimits.ReadTimeOut;
  const uint64_t deadline =
      aConnection.AcceptTicks() + static_cast<uint64_t>(std::max<Integer>(aLimits.RequestTimeOut, 0));
  // A transport that does not wait brings the rest of a request to a later pass, where it is
  // collected again from the start.
  const bool passes = InputComesInPasses(io);
  auto later = [&] {
    if (GetTickCount64() >= deadline || (aStopping && aStopping()) || io->ClosedGracefully()) return hsRefused;
    return hsIncomplete;
  };
  Integer scanned = 0;
  bool http = false;
  for (;;) {
    // An HTTP request head is collected up to its empty line, however it is cut into packets;
    // anything else (a policy request, a raw protocol) takes what comes in a short burst.
    const Integer lineEnd = input->Size() > 0 ? input->IndexOf(Byte('\n')) : -1;
    if (lineEnd < 0 || lineEnd > limit) {
      http = LooksLikeHTTPStart(Peek(*input, 8));
    } else {
      std::string first = Peek(*input, lineEnd);
      if (!first.empty() && first.back() == '\r') first.pop_back();
      http = MatchesWildcard(first, "*HTTP/1.*");
      if (http) {
        const Integer from = std::max(scanned - 3, 0);
        Integer end = input->IndexOf(std::string("\r\n\r\n"), from);
        Integer length = end >= 0 ? end + 4 : 0;
        if (end < 0) {
          end = input->IndexOf(std::string("\n\n"), from);
          if (end >= 0) length = end + 2;
        }
        // The limit holds however the head arrived: one that ends past it is refused even
        // when it came whole in one read.
        if (length > limit) return hsRefused;
        if (length > 0) {
          aHeadLength = length;
          // What follows the head (Hixie-76 key bytes, a body when asked) is collected with it
          // there, so that nothing waits for it inside a pass; once the request's time is up
          // the head goes as it is and its reader finds the rest missing.
          if (passes && GetTickCount64() < deadline &&
              input->Size() < length + BytesAfterHead(Peek(*input, length), aLimits.WithBody, limit) &&
              later() == hsIncomplete)
            return hsIncomplete;
          break;
        }
        scanned = input->Size();
      }
    }
    if (input->Size() > limit) {
      if (http) return hsRefused;
      break;
    }
    if (!http) {
      if (!io->CheckForDataOnSource(readTimeOut)) break;
      continue;
    }
    if (passes) return later();
    const uint64_t now = GetTickCount64();
    if (now >= deadline || (aStopping && aStopping())) return hsRefused;
    const Integer wait = static_cast<Integer>(std::min<uint64_t>(deadline - now, 250));
    if (!io->CheckForDataOnSource(wait) && (io->ClosedGracefully() || !io->Connected())) return hsRefused;
  }
  std::string text = input->AsString();
  if (aHeadLength > 0) text.resize(static_cast<size_t>(aHeadLength));
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  TIdHeaderList* headers = aConnection.HeadersRequest();
  headers->Clear();
  SplitLines(text, *headers);
  return aHeadLength > 0 ? hsComplete : hsOther;
}

void CaptureRequestHead(TvrnWSConnectionServer& aConnection) {
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdHeaderList* headers = aConnection.HeadersRequest();
  headers->Clear();
  if (TIdIOHandler* io = lock.IOHandler()) io->Capture(headers, "", true);
}

}  // namespace vrn
