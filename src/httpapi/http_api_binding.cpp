/*
 * Routes each HTTP Server API call through a function pointer looked up at run time, and fills the
 * response records that senders pass to those calls. A wrapper asks its global entry for the
 * pointer; the entry makes sure the library is loaded, uses its cached pointer or looks the name
 * up, and the wrapper then passes its arguments through unchanged. The library handle and the
 * cached pointers are the only state shared between calls, all held in atomics. The response
 * helpers work only on the record and buffers given to them and do not touch the binding.
 */
#include "httpapi/http_api_binding.h"

#include <algorithm>
#include <atomic>

#include "platform/layer_library.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

// Null means not loaded yet. The release store in BindHttpApiLibrary pairs with the acquire loads,
// so a thread that sees the handle also sees the work done before it was stored.
std::atomic<HMODULE> gLibrary{nullptr};

// One function of the library, bound on its first call.
template <class Fn>
class TBoundEntry {
 public:
  // Being constexpr, it lets the global entries be initialized at compile time, so a call made
  // during another file's static initialization finds them ready. Only the pointer aName is kept,
  // so it must outlive the entry; the string literals given below do.
  explicit constexpr TBoundEntry(const char* aName) : FName(aName) {}
  // Gives the pointer without calling it, which is why the wrappers write two pairs of
  // parentheses: the first binds, the second calls.
  Fn* operator()() {
    // Runs on every call, but once the library is loaded it costs a single atomic load.
    BindHttpApiLibrary();
    Fn* proc = FProc.load(std::memory_order_acquire);
    if (proc) return proc;
    void* found = GetLayerProc(gLibrary.load(std::memory_order_acquire), FName);
    // FProc is still null here, so a later call repeats the lookup instead of using a bad pointer.
    if (!found) throw Exception(Format("httpapi.dll has no function %s", {FName}));
    proc = reinterpret_cast<Fn*>(found);
    FProc.store(proc, std::memory_order_release);
    return proc;
  }
  void Reset() { FProc.store(nullptr, std::memory_order_release); }

 private:
  const char* FName;
  std::atomic<Fn*> FProc{nullptr};
};

// The sixteen functions, in one list for their definitions and for the reset.
#define VRN_HTTPAPI_FUNCTIONS(X)                                                                   \
  X(HttpInitialize) X(HttpTerminate) X(HttpReceiveHttpRequest) X(HttpSendHttpResponse)             \
  X(HttpReceiveRequestEntityBody) X(HttpSetServiceConfiguration) X(HttpDeleteServiceConfiguration) \
  X(HttpSendResponseEntityBody) X(HttpCreateServerSession) X(HttpCreateRequestQueue)               \
  X(HttpSetServerSessionProperty) X(HttpCreateUrlGroup) X(HttpAddUrlToUrlGroup)                    \
  X(HttpRemoveUrlFromUrlGroup) X(HttpSetUrlGroupProperty) X(HttpWaitForDisconnect)
// For HttpInitialize this defines gHttpInitialize, typed by httpapifn::HttpInitialize and looked
// up as "HttpInitialize". The list's spelling is therefore the exported name itself.
#define VRN_BOUND(name) TBoundEntry<httpapifn::name> g##name{#name};
VRN_HTTPAPI_FUNCTIONS(VRN_BOUND)
#undef VRN_BOUND

uint16_t Length16(size_t aLength) { return static_cast<uint16_t>(std::min<size_t>(aLength, UINT16_MAX)); }

}  // namespace

void BindHttpApiLibrary() {
  if (gLibrary.load(std::memory_order_acquire)) return;
  HMODULE library = LoadLayerLibrary("httpapi.dll");
  // The error code is read straight after the failed load, before another call can replace it. The
  // text is cut to 256 bytes, and gLibrary stays null.
  if (!library) throw Exception(SysErrorMessage(GetLastError()).substr(0, 256));
  gLibrary.store(library, std::memory_order_release);
}

// Like the other wrappers, it raises a binding failure before the API is entered, so an exception
// from here means that the call was not made.
uint32_t HttpInitialize(HTTPAPI_VERSION Version, uint32_t Flags, void* pReserved) {
  return gHttpInitialize()(Version, Flags, pReserved);
}

uint32_t HttpTerminate(uint32_t Flags, void* pReserved) { return gHttpTerminate()(Flags, pReserved); }

// The engine's receive loop passes a null pOverlapped, so the call blocks that thread until a
// request arrives or closing the queue ends the wait.
uint32_t HttpReceiveHttpRequest(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                HTTP_REQUEST_V2* pRequestBuffer, uint32_t RequestBufferLength,
                                uint32_t* pBytesReturned, TOverlapped* pOverlapped) {
  return gHttpReceiveHttpRequest()(RequestQueueHandle, RequestId, Flags, pRequestBuffer, RequestBufferLength,
                                   pBytesReturned, pOverlapped);
}

uint32_t HttpSendHttpResponse(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                              const HTTP_RESPONSE_V2* pHttpResponse, void* pCachePolicy, uint32_t* pBytesSent,
                              void* pReserved1, uint32_t Reserved2, TOverlapped* pOverlapped,
                              const HTTP_LOG_FIELDS_DATA* pLogData) {
  return gHttpSendHttpResponse()(RequestQueueHandle, RequestId, Flags, pHttpResponse, pCachePolicy, pBytesSent,
                                 pReserved1, Reserved2, pOverlapped, pLogData);
}

uint32_t HttpReceiveRequestEntityBody(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                      void* pEntityBuffer, uint32_t EntityBufferLength, uint32_t* pBytesReturned,
                                      TOverlapped* pOverlapped) {
  return gHttpReceiveRequestEntityBody()(RequestQueueHandle, RequestId, Flags, pEntityBuffer, EntityBufferLength,
                                         pBytesReturned, pOverlapped);
}

// The result must reach the caller untouched: ConfigureSSLCert looks for ERROR_ALREADY_EXISTS,
// then deletes the old entry and sets the new one.
uint32_t HttpSetServiceConfiguration(HANDLE ServiceHandle, uint32_t ConfigId, const void* pConfigInformation,
                                     uint32_t ConfigInformationLength, TOverlapped* pOverlapped) {
  return gHttpSetServiceConfiguration()(ServiceHandle, ConfigId, pConfigInformation, ConfigInformationLength,
                                        pOverlapped);
}

uint32_t HttpDeleteServiceConfiguration(HANDLE ServiceHandle, uint32_t ConfigId, const void* pConfigInformation,
                                        uint32_t ConfigInformationLength, TOverlapped* pOverlapped) {
  return gHttpDeleteServiceConfiguration()(ServiceHandle, ConfigId, pConfigInformation, ConfigInformationLength,
                                           pOverlapped);
}

uint32_t HttpSendResponseEntityBody(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                    uint16_t EntityChunkCount, const HTTP_DATA_CHUNK* pEntityChunks,
                                    uint32_t* pBytesSent, void* pReserved1, uint32_t Reserved2,
                                    TOverlapped* pOverlapped, const HTTP_LOG_FIELDS_DATA* pLogData) {
  return gHttpSendResponseEntityBody()(RequestQueueHandle, RequestId, Flags, EntityChunkCount, pEntityChunks,
                                       pBytesSent, pReserved1, Reserved2, pOverlapped, pLogData);
}

uint32_t HttpCreateServerSession(HTTPAPI_VERSION Version, HTTP_SERVER_SESSION_ID* pServerSessionId,
                                 uint32_t Reserved) {
  return gHttpCreateServerSession()(Version, pServerSessionId, Reserved);
}

uint32_t HttpCreateRequestQueue(HTTPAPI_VERSION Version, const char* pName, void* pSecurityAttributes,
                                uint32_t Flags, HANDLE* pReqQueueHandle) {
  return gHttpCreateRequestQueue()(Version, pName, pSecurityAttributes, Flags, pReqQueueHandle);
}

uint32_t HttpSetServerSessionProperty(HTTP_SERVER_SESSION_ID ServerSessionId, uint32_t Property,
                                      const void* pPropertyInformation, uint32_t PropertyInformationLength) {
  return gHttpSetServerSessionProperty()(ServerSessionId, Property, pPropertyInformation, PropertyInformationLength);
}

// Needs the id that HttpCreateServerSession gave. The engine then ties the group to its request
// queue through HttpServerBindingProperty.
uint32_t HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, HTTP_URL_GROUP_ID* pUrlGroupId,
                            uint32_t Reserved) {
  return gHttpCreateUrlGroup()(ServerSessionId, pUrlGroupId, Reserved);
}

uint32_t HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl,
                              HTTP_URL_CONTEXT UrlContext, uint32_t Reserved) {
  return gHttpAddUrlToUrlGroup()(UrlGroupId, pFullyQualifiedUrl, UrlContext, Reserved);
}

uint32_t HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl, uint32_t Flags) {
  return gHttpRemoveUrlFromUrlGroup()(UrlGroupId, pFullyQualifiedUrl, Flags);
}

// Property decides which record pPropertyInformation must point to, and the length must be that
// record's size; the engine uses this one entry for binding, authentication, logging, timeouts and
// limits.
uint32_t HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, uint32_t Property, const void* pPropertyInformation,
                                 uint32_t PropertyInformationLength) {
  return gHttpSetUrlGroupProperty()(UrlGroupId, Property, pPropertyInformation, PropertyInformationLength);
}

uint32_t HttpWaitForDisconnect(HANDLE RequestQueueHandle, HTTP_CONNECTION_ID ConnectionId,
                               TOverlapped* pOverlapped) {
  return gHttpWaitForDisconnect()(RequestQueueHandle, ConnectionId, pOverlapped);
}

void FillResponseStatus(HTTP_RESPONSE_V2& aResponse, Integer aCode, std::string& aReason) {
  aResponse.StatusCode = static_cast<uint16_t>(aCode);
  aReason = StatusReasonText(aCode);
  // Taken after the assignment, which may move the string's storage; changing aReason later would
  // leave this pointer stale. Code 299 gives "299" and a length of 3.
  aResponse.pReason = aReason.c_str();
  aResponse.ReasonLength = Length16(aReason.size());
}

void AttachResponseBody(HTTP_RESPONSE_V2& aResponse, HTTP_DATA_CHUNK& aChunk, const std::string& aBody,
                        const std::string& aContentType) {
  // Cleared before the empty check, so a reused chunk keeps no pointer to an earlier body. With an
  // empty body aResponse itself is not touched, so it should arrive cleared.
  aChunk = HTTP_DATA_CHUNK{};
  if (aBody.empty()) return;
  aChunk.DataChunkType = hctFromMemory;
  aChunk.FromMemory.pBuffer = const_cast<char*>(aBody.data());
  aChunk.FromMemory.BufferLength = static_cast<uint32_t>(aBody.size());
  aResponse.EntityChunkCount = 1;
  aResponse.pEntityChunks = &aChunk;
  // Shares its slot with a Content-Type line in the header text: whichever of this and
  // ParseResponseHeaders runs later decides the value.
  HTTP_KNOWN_HEADER& type = aResponse.Headers.KnownHeaders[HttpHeaderContentType];
  type.pRawValue = aContentType.c_str();
  type.RawValueLength = Length16(aContentType.size());
}

void ParseResponseHeaders(HTTP_RESPONSE_V2& aResponse, const std::string& aText,
                          std::vector<HTTP_UNKNOWN_HEADER>& aUnknown) {
  // A vector that already has entries keeps its size, so its storage can serve again; the count
  // reset below makes old entries irrelevant.
  if (aUnknown.empty()) aUnknown.resize(32);
  aResponse.Headers.pUnknownHeaders = aUnknown.data();
  aResponse.Headers.UnknownHeaderCount = 0;
  SortResponseHeaderLines(
      aText,
      [&](int aIndex, std::string_view aValue) {
        HTTP_KNOWN_HEADER& known = aResponse.Headers.KnownHeaders[aIndex];
        // The view lies inside aText with no NUL after it, so the length alone marks its end. A
        // value of 70000 bytes is cut to 65535.
        known.pRawValue = aValue.data();
        known.RawValueLength = Length16(aValue.size());
      },
      [&](std::string_view aName, std::string_view aValue) {
        const size_t count = aResponse.Headers.UnknownHeaderCount;
        // The record's count has 16 bits: one more entry would wrap it to 0, so further unknown
        // lines are dropped.
        if (count == UINT16_MAX) return;
        HTTP_UNKNOWN_HEADER& entry = aUnknown[count];
        entry.pName = aName.data();
        entry.NameLength = Length16(aName.size());
        entry.pRawValue = aValue.data();
        entry.RawValueLength = Length16(aValue.size());
        // The last free entry was just taken: room for the lines still to come.
        if (count == aUnknown.size() - 1) {
          // Done only after entry is filled, because resizing may move the array and invalidate
          // that reference. With 32 entries, count 31 takes the last one and the size becomes 63.
          aUnknown.resize(count + 32);
          aResponse.Headers.pUnknownHeaders = aUnknown.data();
        }
        aResponse.Headers.UnknownHeaderCount = static_cast<uint16_t>(count + 1);
      });
}

// Clears the handle without unloading the library. The entries are reset from the same list that
// defines them, so a function added there is covered here too.
void ResetHttpApiBinding() {
  gLibrary.store(nullptr, std::memory_order_release);
#define VRN_RESET(name) g##name.Reset();
  VRN_HTTPAPI_FUNCTIONS(VRN_RESET)
#undef VRN_RESET
}

}  // namespace vrn
