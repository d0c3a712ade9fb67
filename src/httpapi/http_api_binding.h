// The HTTP Server API as the server reaches it: the library "httpapi.dll" loaded by name on
// first use (platform/layer_library.h), each of the sixteen functions bound by name on its first
// call, and the response-record helpers every sender shares (status and reason, one body chunk,
// the header block sorted into the API's known and unknown response headers).
//
// The library is never unloaded and the bound pointers are never dropped. Loading and binding
// take no lock: two threads that bind at once store the same pointer.
//
// Failures: a library that cannot be loaded raises Exception with the system's text for the
// load error from whichever entry is called first (the next call tries again); a function the
// library lacks raises Exception naming it. Otherwise an entry returns what the API returns.
//
// The helpers copy nothing: the response record points into the strings and arrays given, which
// must live until the send that carries the record is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "httpapi/http_api.h"
#include "platform/http_server_api.h"

namespace vrn {

// The API's log formats and request-information kinds, in its numbering.
enum HTTP_LOGGING_TYPE : uint32_t { HttpLoggingTypeW3C, HttpLoggingTypeIIS, HttpLoggingTypeNCSA, HttpLoggingTypeRaw };
enum HTTP_REQUEST_INFO_TYPE : uint32_t { HttpRequestInfoTypeAuth };

// Loads httpapi.dll unless it is loaded already; raises Exception with the system's text when
// it cannot be.
void BindHttpApiLibrary();

// The bound entries, named and typed as the API's functions (platform/http_server_api.h).
uint32_t HttpInitialize(HTTPAPI_VERSION Version, uint32_t Flags, void* pReserved);
uint32_t HttpTerminate(uint32_t Flags, void* pReserved);
uint32_t HttpReceiveHttpRequest(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                HTTP_REQUEST_V2* pRequestBuffer, uint32_t RequestBufferLength,
                                uint32_t* pBytesReturned, TOverlapped* pOverlapped);
uint32_t HttpSendHttpResponse(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                              const HTTP_RESPONSE_V2* pHttpResponse, void* pCachePolicy, uint32_t* pBytesSent,
                              void* pReserved1, uint32_t Reserved2, TOverlapped* pOverlapped,
                              const HTTP_LOG_FIELDS_DATA* pLogData);
uint32_t HttpReceiveRequestEntityBody(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                      void* pEntityBuffer, uint32_t EntityBufferLength, uint32_t* pBytesReturned,
                                      TOverlapped* pOverlapped);
uint32_t HttpSetServiceConfiguration(HANDLE ServiceHandle, uint32_t ConfigId, const void* pConfigInformation,
                                     uint32_t ConfigInformationLength, TOverlapped* pOverlapped);
uint32_t HttpDeleteServiceConfiguration(HANDLE ServiceHandle, uint32_t ConfigId, const void* pConfigInformation,
                                        uint32_t ConfigInformationLength, TOverlapped* pOverlapped);
uint32_t HttpSendResponseEntityBody(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                    uint16_t EntityChunkCount, const HTTP_DATA_CHUNK* pEntityChunks,
                                    uint32_t* pBytesSent, void* pReserved1, uint32_t Reserved2,
                                    TOverlapped* pOverlapped, const HTTP_LOG_FIELDS_DATA* pLogData);
uint32_t HttpCreateServerSession(HTTPAPI_VERSION Version, HTTP_SERVER_SESSION_ID* pServerSessionId,
                                 uint32_t Reserved);
uint32_t HttpCreateRequestQueue(HTTPAPI_VERSION Version, const char* pName, void* pSecurityAttributes,
                                uint32_t Flags, HANDLE* pReqQueueHandle);
uint32_t HttpSetServerSessionProperty(HTTP_SERVER_SESSION_ID ServerSessionId, uint32_t Property,
                                      const void* pPropertyInformation, uint32_t PropertyInformationLength);
uint32_t HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, HTTP_URL_GROUP_ID* pUrlGroupId,
                            uint32_t Reserved);
uint32_t HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl,
                              HTTP_URL_CONTEXT UrlContext, uint32_t Reserved);
uint32_t HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl, uint32_t Flags);
uint32_t HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, uint32_t Property, const void* pPropertyInformation,
                                 uint32_t PropertyInformationLength);
uint32_t HttpWaitForDisconnect(HANDLE RequestQueueHandle, HTTP_CONNECTION_ID ConnectionId,
                               TOverlapped* pOverlapped);

// StatusCode := aCode and the reason := StatusReasonText(aCode), kept in aReason (the record
// points into it).
void FillResponseStatus(HTTP_RESPONSE_V2& aResponse, Integer aCode, std::string& aReason);
// aChunk zero-filled; a non-empty aBody becomes the response's one from-memory chunk (aChunk,
// over aBody) and its Content-Type aContentType. An empty body leaves the response without
// entity chunks and without a Content-Type.
void AttachResponseBody(HTTP_RESPONSE_V2& aResponse, HTTP_DATA_CHUNK& aChunk, const std::string& aBody,
                        const std::string& aContentType);
// The header lines of aText sorted into the response's known headers (a later line of the same
// header replaces an earlier one) and into aUnknown, in order (see SortResponseHeaderLines).
// aUnknown grows 32 entries at a time while lines keep coming (the record is pointed at it
// again); callers give 64 entries.
void ParseResponseHeaders(HTTP_RESPONSE_V2& aResponse, const std::string& aText,
                          std::vector<HTTP_UNKNOWN_HEADER>& aUnknown);

// Test seam: forgets the library and every bound function, so the next call loads and binds
// again (with no call in flight on another thread). Not for production code.
void ResetHttpApiBinding();

}  // namespace vrn
