// The files a server hands to browsers (the JavaScript client library, its two fallback
// scripts and the demonstration page), read from the resources embedded at build time, and the
// registry that maps a served file name to its content class.
//
// - GetResourceText / LoadResourceStream: a resource by name ("VRN_JS_VRNWEBSOCKETS").
// - TvrnWSHTTPResponse_Base and its four descendants: one served file each.
// - TvrnWSHTTPResponse: the process-wide registry, filled once (RegisterBuiltInFiles, in its
//   order) and read-only afterwards, so any connection thread may look names up.
#pragma once

#include <string>
#include <vector>

#include "rtl/classes.h"
#include "rtl/streams.h"
#include "rtl/sysutils.h"

namespace vrn {

VRN_EXCEPTION(EResNotFound, Exception)
constexpr const char* SResNotFound = "Resource %s not found";

// The whole resource as text ('' for an empty name); raises EResNotFound for a missing one.
std::string GetResourceText(const std::string& aResName);
// Fills aStream with the resource (position 0); false for an empty name or a missing one.
bool LoadResourceStream(const std::string& aResName, TStream& aStream);

// One served file.
class TvrnWSHTTPResponse_Base : public TObject {
 public:
  VRN_CLASSNAME(TvrnWSHTTPResponse_Base)
  // The file's text.
  virtual std::string Content() = 0;
};

using TvrnWSHTTPResponseFactory = TvrnWSHTTPResponse_Base* (*)();

struct TvrnWSHTTPResponse_BaseClass {
  // The served name; compared without case.
  std::string FileName;
  TvrnWSHTTPResponseFactory Create;
};

class TvrnWSProtocol_JS_Base : public TvrnWSHTTPResponse_Base {
 public:
  VRN_CLASSNAME(TvrnWSProtocol_JS_Base)
  static std::string GetFileName() { return "vrnWebSockets.js"; }
  std::string Content() override { return GetResourceText("VRN_JS_VRNWEBSOCKETS"); }
};

class TvrnWSProtocol_JS_Flash : public TvrnWSHTTPResponse_Base {
 public:
  VRN_CLASSNAME(TvrnWSProtocol_JS_Flash)
  static std::string GetFileName() { return "vrnWebSocketsFlash.js"; }
  std::string Content() override { return GetResourceText("VRN_JS_VRNWEBSOCKETSFLASH"); }
};

class TvrnWSProtocol_JS_EventSource : public TvrnWSHTTPResponse_Base {
 public:
  VRN_CLASSNAME(TvrnWSProtocol_JS_EventSource)
  static std::string GetFileName() { return "vrnWebSocketsEventSource.js"; }
  std::string Content() override { return GetResourceText("VRN_JS_VRNWEBSOCKETSEVENTSOURCE"); }
};

class TvrnWSProtocol_HTML_Base : public TvrnWSHTTPResponse_Base {
 public:
  VRN_CLASSNAME(TvrnWSProtocol_HTML_Base)
  static std::string GetFileName() { return "vrnWebSockets.html"; }
  std::string Content() override { return GetResourceText("VRN_HTML_VRNWEBSOCKETS"); }
};

// The registry of served files.
class TvrnWSHTTPResponse {
 public:
  // Appends a file class (the built-in four are registered on first use, before any other).
  static void RegisterFileName(const TvrnWSHTTPResponse_BaseClass& aClass);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName({T::GetFileName(), [] { return static_cast<TvrnWSHTTPResponse_Base*>(new T()); }});
  }
  // aFileName is a comma list of names; each registered one adds its content and CR LF, in the
  // order named. '' when none is registered.
  static std::string GetResponseMessage(const std::string& aFileName);
};

// What a GET request line asks of the built-in files, by the masks "GET *.js *", "GET *.html *",
// "GET *.css *", "GET *WebSocketMain.swf *" and "GET *favicon*", tried in this order.
enum TvrnBuiltInKind : uint8_t { bikNone, bikScript, bikPage, bikStyle, bikFlashMovie, bikFavicon };
// The kind, and in aFileNames the requested name; the main script asked for by its exact name
// comes with the fallback scripts switched on, each before what needs it (the event source
// first, then Flash).
TvrnBuiltInKind BuiltInRequest(const std::string& aRequestLine, bool aFlash, bool aEventSource,
                               std::string& aFileNames);

// aText with every "{%host%}", "{%port%}" and "{%ssl%}" (letters in any case) replaced by the
// host, the port in decimal and "s" with TLS ('' without).
std::string ReplaceBuiltInPlaceholders(const std::string& aText, const std::string& aHost, Integer aPort, bool aSSL);

}  // namespace vrn
