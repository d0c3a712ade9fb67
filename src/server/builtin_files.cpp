/*
 * Classifies a browser's GET line, and turns file names into text read from embedded resources.
 * BuiltInRequest yields a kind and a comma list of names in the form GetResponseMessage takes.
 * That method looks each name up in a process-wide registry, creates the matching file object and
 * joins the contents, which come from GetResourceText for the built-in files. The registry is
 * built on first use, and one mutex guards both its creation and its growth.
 */
#include "server/builtin_files.h"

#include <mutex>

#include "engine/pack_helpers.h"
#include "platform/resources.h"

namespace vrn {

namespace {

// Resources are copied in blocks of at most this size.
constexpr size_t cResourceBlock = 1048576;

// Registry() does not take this lock itself, so its callers must hold it for the call and for as
// long as they use the returned reference.
std::mutex gRegistryLock;
std::vector<TvrnWSHTTPResponse_BaseClass>* gRegistry = nullptr;

// The registry, with the built-in files first, in their order.
std::vector<TvrnWSHTTPResponse_BaseClass>& Registry() {
  if (!gRegistry) {
    gRegistry = new std::vector<TvrnWSHTTPResponse_BaseClass>();
    auto add = [](std::string aName, TvrnWSHTTPResponseFactory aCreate) {
      gRegistry->push_back({std::move(aName), aCreate});
    };
    add(TvrnWSProtocol_JS_Base::GetFileName(),
        [] { return static_cast<TvrnWSHTTPResponse_Base*>(new TvrnWSProtocol_JS_Base()); });
    add(TvrnWSProtocol_JS_Flash::GetFileName(),
        [] { return static_cast<TvrnWSHTTPResponse_Base*>(new TvrnWSProtocol_JS_Flash()); });
    add(TvrnWSProtocol_JS_EventSource::GetFileName(),
        [] { return static_cast<TvrnWSHTTPResponse_Base*>(new TvrnWSProtocol_JS_EventSource()); });
    add(TvrnWSProtocol_HTML_Base::GetFileName(),
        [] { return static_cast<TvrnWSHTTPResponse_Base*>(new TvrnWSProtocol_HTML_Base()); });
  }
  return *gRegistry;
}

// Every occurrence of aFrom, its ASCII letters matched without case.
std::string ReplaceNoCase(const std::string& aText, const std::string& aFrom, const std::string& aTo) {
  // Matches are found in the lowered copy but cut from aText, so both must have the same length
  // and offsets.
  const std::string lower = LowerCase(aText);
  const std::string from = LowerCase(aFrom);
  std::string out;
  size_t start = 0;
  for (size_t at = lower.find(from); at != std::string::npos; at = lower.find(from, start)) {
    out.append(aText, start, at - start);
    out += aTo;
    // Continues behind the match, so inserted text is not searched again in this pass; aFrom must
    // not be empty, or start would never advance.
    start = at + from.size();
  }
  out.append(aText, start, std::string::npos);
  return out;
}

}  // namespace

std::string GetResourceText(const std::string& aResName) {
  if (aResName.empty()) return {};
  const TEmbeddedResource* resource = FindEmbeddedResource(aResName);
  if (!resource) throw EResNotFound(Format(SResNotFound, {aResName}));
  TStringStream stream;
  // A resource of 2500000 bytes goes out as 1048576, 1048576 and 402848; one of size 0 writes
  // nothing and gives an empty string.
  for (size_t at = 0; at < resource->Size; at += cResourceBlock)
    stream.WriteBuffer(resource->Data + at, static_cast<int64_t>(std::min(cResourceBlock, resource->Size - at)));
  // The files are UTF-8, which is the text of this system: no conversion.
  return stream.DataString();
}

bool LoadResourceStream(const std::string& aResName, TStream& aStream) {
  const TEmbeddedResource* resource = FindEmbeddedResource(aResName);
  if (!resource) return false;
  aStream.SetSize(static_cast<int64_t>(resource->Size));
  aStream.SetPosition(0);
  aStream.WriteBuffer(resource->Data, static_cast<int64_t>(resource->Size));
  aStream.SetPosition(0);
  return true;
}

void TvrnWSHTTPResponse::RegisterFileName(const TvrnWSHTTPResponse_BaseClass& aClass) {
  std::lock_guard<std::mutex> g(gRegistryLock);
  Registry().push_back(aClass);
}

std::string TvrnWSHTTPResponse::GetResponseMessage(const std::string& aFileName) {
  std::vector<TvrnWSHTTPResponse_BaseClass> registry;
  {
    // Copies the list so that Create and Content run without the lock; the mutex is not recursive,
    // and a Content that registers a file would otherwise block on it.
    std::lock_guard<std::mutex> g(gRegistryLock);
    registry = Registry();
  }
  TvrnDelimitedStringList names;
  names.SetDelimitedText(aFileName);
  std::string out;
  for (int i = 0; i < names.Count(); ++i) {
    for (const TvrnWSHTTPResponse_BaseClass& c : registry) {
      // The first match wins, so a class registered later under a built-in name is not reached; an
      // unknown name adds nothing.
      if (!SameText(c.FileName, names.Strings(i))) continue;
      TOwned<TvrnWSHTTPResponse_Base> file(c.Create());
      out += file->Content() + "\r\n";
      break;
    }
  }
  return out;
}

std::string ReplaceBuiltInPlaceholders(const std::string& aText, const std::string& aHost, Integer aPort, bool aSSL) {
  std::string text = ReplaceNoCase(aText, "{%host%}", aHost);
  text = ReplaceNoCase(text, "{%port%}", IntToStr(aPort));
  return ReplaceNoCase(text, "{%ssl%}", aSSL ? "s" : "");
}

TvrnBuiltInKind BuiltInRequest(const std::string& aRequestLine, bool aFlash, bool aEventSource,
                               std::string& aFileNames) {
  aFileNames = GetRequestFileName(aRequestLine);
  if (MatchesWildcard(aRequestLine, "GET *.js *")) {
    // This comparison is case-sensitive, unlike the registry lookup.
    if (aFileNames == TvrnWSProtocol_JS_Base::GetFileName()) {
      if (aFlash) aFileNames = TvrnWSProtocol_JS_Flash::GetFileName() + "," + aFileNames;
      // Prepended last to come first: with both flags the list is
      // "vrnWebSocketsEventSource.js,vrnWebSocketsFlash.js,vrnWebSockets.js".
      if (aEventSource) aFileNames = TvrnWSProtocol_JS_EventSource::GetFileName() + "," + aFileNames;
    }
    return bikScript;
  }
  if (MatchesWildcard(aRequestLine, "GET *.html *")) return bikPage;
  if (MatchesWildcard(aRequestLine, "GET *.css *")) return bikStyle;
  if (MatchesWildcard(aRequestLine, "GET *WebSocketMain.swf *")) return bikFlashMovie;
  if (MatchesWildcard(aRequestLine, "GET *favicon*")) return bikFavicon;
  return bikNone;
}

}  // namespace vrn
