// The HTTP Server API as the HTTP Server API server sees it: the records, flags and result codes
// its calls pass, the signatures of the sixteen exports of our "httpapi.dll" stand-in
// (platform/layer_library.h; the server binds them by name), and the few extras the layer
// offers around them. Linux has no kernel HTTP listener, so the listener lives in this process:
// a user-space HTTP/1.1 server on epoll with a fixed set of I/O threads (any number of
// connections, no thread per connection), whose requests wait in request queues until the
// program takes them.
//
// Conventions (read these before using a record):
// - Every call returns a Win32 code: 0 (NO_ERROR) for success, the codes below otherwise.
//   Win32ErrorMessage gives the text for each (the run-time library's SysErrorMessage speaks
//   errno, whose numbers mean other things).
// - Text is UTF-8 and every length counts bytes: URLs given to the calls, the cooked URL of a
//   request, names in the logging and authentication records (where the platform speaks UTF-16).
// - Records are this layer's own and declare only what the program uses. Sizes are not the
//   platform's: callers pass sizeof(record) (a larger length is accepted, a smaller one is 87).
//   HTTP_REQUEST_V2 stays below 864 bytes, so a receive buffer of ReadBufferSize + 864 bytes has
//   the room its ReadBufferSize promises for the request's text.
// - The enumerations the server declares itself (THttpVerb, THttpChunkType, HTTP_LOGGING_TYPE,
//   HTTP_REQUEST_INFO_TYPE, the logging types, rollovers, flags and field sets) are not declared
//   here; the fields holding them are plain integers in that numbering (Verb 0..20, chunk type
//   0 = from memory, logging format 0 = W3C, request info type 0 = authentication).
// - Handles of request queues fit in 32 bits and never look like a socket or a port.
//   CreateIoCompletionPort(queue, port, key, n) and CloseHandle(queue) of
//   platform/completion_port.h take them.
//
// Overlapped calls (an OVERLAPPED given): the call returns ERROR_IO_PENDING (997) whenever it
// accepted the operation, even when the result was there at once, and the result arrives only as
// one packet on the port the queue is associated with (a failure as a packet that makes
// GetQueuedCompletionStatus return false with the OVERLAPPED and the error as last error). Any
// other result means nothing was queued. A caller therefore releases what an operation owns in
// exactly one place: the completion, or the failed call.
//
// Requests (HttpReceiveHttpRequest): a connection carries one request at a time. Its head is
// parsed by the layer (at most 16 KB; a bad head is answered 400, at once when its first bytes
// cannot begin an HTTP request line (a TLS hello on a plain port); an over-long one 431, a head
// that does not end within the header-wait time 408, each closing the connection; a request
// that matches no registered URL gets 404, a Host that matches no registered host 400), then
// routed by longest URL prefix to a URL group and waits in that group's queue. The receive lays
// the whole request out in the caller's buffer: the HTTP_REQUEST_V2 first, then every array,
// address and string it points to (all inside the buffer, valid while the buffer is). A buffer
// too small gives ERROR_MORE_DATA (234) with the size needed in *pBytesReturned; the request is
// then answered 431 and its connection closed (it is not offered again). A blocking receive on a
// queue that is closed returns ERROR_OPERATION_ABORTED (995).
//
// Host rules of a URL prefix "scheme://host:port/path/": "+" (strong wildcard) takes every
// request of that port before any named host does; a named host (an IP literal or a name)
// takes requests whose Host header names it (case-insensitively, any port); "*" (weak
// wildcard) takes what no other host takes. Within one host rule the longest matching path
// wins; paths match without regard to case. A literal IP host listens on that address only,
// "localhost" on 127.0.0.1, "+", "*" and other names on every IPv4 address.
//
// Entity bodies (HttpReceiveRequestEntityBody): the request's body (Content-Length or chunked,
// de-chunked here); ERROR_HANDLE_EOF (38) once all of it has been delivered (a call that
// delivers the last bytes returns 0). With HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER a
// blocking call waits until the buffer is full or the body ends. A request with
// "Expect: 100-continue" gets its 100 Continue with the first body receive.
//
// Responses (HttpSendHttpResponse, then any number of HttpSendResponseEntityBody):
// - The head is "HTTP/x.y code reason" (the response's version; 0.0 means 1.1), the known headers
//   by id with their usual names, the unknown headers in order, and then, unless OPAQUE: a Date
//   line; a Content-Length line for the chunks given when MORE_DATA is not set and the caller
//   gave none; "Connection: close" when the body length is left open (MORE_DATA without a
//   Content-Length) or the connection will close. The layer adds no Server line.
// - MORE_DATA (2): more of this response follows in entity sends; the last send omits it.
// - DISCONNECT (1): the connection closes once this send's bytes are out.
// - BUFFER_DATA (4): accepted; sends always go out as soon as the socket takes them.
// - OPAQUE (0x40) with status 101: after the head the connection is a raw byte stream in both
//   directions: entity-body receives return what the peer sends (at least one byte; first any
//   bytes that came behind the upgrade head), entity sends write raw bytes, and the request
//   stays valid until the connection ends.
// - Otherwise, after the last send the connection serves its next request (keep-alive) when the
//   request allowed it and its body was read whole, else it closes.
// - HttpSendResponseEntityBody before any HttpSendHttpResponse of the request: 87.
// - A HEAD request's response carries no body bytes.
// - A streamed body (a head sent with MORE_DATA, then entity sends as the program has them, as
//   server-sent events need) reaches the peer piece by piece; a peer that closes meanwhile ends
//   the connection at once (its disconnect wait completes).
// A synchronous send returns once its bytes are on their way (taken by the socket or queued
// behind earlier ones); it never waits for the peer. While more than 1 MiB of a connection's
// output is queued the layer reads nothing more from it (receives wait); a connection that stays
// over 1 MiB for the write time-out (SetHttpApiWriteTimeOut, 30 s) is reset, as is one whose
// output makes no progress for its IdleConnection time. A connection holds at most its URL
// group's output bound queued (SetHttpApiMaxOutput, 65 MiB by default): a send that would take
// it past the bound behind output already queued ends the connection at once with a reset and
// fails with ERROR_NOT_ENOUGH_QUOTA (nothing of it queued; the connection's other operations
// end as below). A single send larger than the bound, with nothing queued before it, is taken.
//
// The end of a connection (the peer closed or reset it, a send failed, a DISCONNECT send went
// out, a time-out, the queue closed): pending receives and sends of its request fail with
// ERROR_CONNECTION_INVALID (1229) and later calls for that request or connection return 1229;
// HttpWaitForDisconnect calls waiting on it complete with 0. An opaque stream ends when the peer
// closes its side (a receive never completes with 0 bytes).
//
// Time-outs (HttpServerTimeoutsProperty of the URL group; seconds, 0 keeps the default):
// HeaderWait (default 5, the TCP servers' request time-out) for a connection's first head from
// its accept (a peer that sent nothing is then closed without an answer, a late head gets 408)
// and for a later head from its first byte; IdleConnection (120) for a kept-alive connection
// with no request begun; EntityBody (120) for a request body to arrive in whole (408, or the
// connection cut once the answer has begun); RequestQueue (120) for a request waiting in its
// queue (then 503); MinSendRate is accepted and not enforced. Before a request is routed, the smallest
// values among the URL groups of the port apply. Opaque streams have no time-out.
// Limits: MaxConnections of the QoS property closes connections beyond it at once (counted per
// port, the smallest limit among its URL groups); a queue holds at most 1000 requests (then
// 503). Bandwidth limits are accepted and not enforced. A port that cannot accept for want of
// descriptors or memory rests about 100 ms between tries, its peers waiting in the backlog, and
// tells its URL groups (SetHttpApiAcceptFailureHandler).
//
// Basic authentication (HttpServerAuthenticationProperty with HTTP_AUTH_ENABLE_BASIC): a request
// of such a URL group that carries "Authorization: Basic ..." gets one HTTP_REQUEST_INFO of type
// 0 whose HTTP_REQUEST_AUTH_INFO has AuthType HttpRequestAuthTypeBasic; the credentials are not
// checked here (the Authorization header stays among the known headers for the program to read).
//
// Logging (HttpServerLoggingProperty, format 0 = W3C): one line per completed request whose
// response was sent with a log-data pointer, in DirectoryName/u_exYYMMDD.log (a file per day,
// UTC unless LoggingFlags has 1, local-time rollover), with "#Software:", "#Version:",
// "#Date:" and "#Fields:" lines at the top of each file. Passwords and session ids in the
// authentication paths (/vrn/auth/url/<user>/<password>, /vrn/req/auth/session/<user>/<password>,
// /vrn/auth/session/<id>), the values of password, secret, token and code query parameters and
// cookie values are written as "***".
//
// Threads: every call may be made from any thread. HttpReceiveHttpRequest without OVERLAPPED
// blocks; the other calls block only as said above. I/O runs on the layer's own threads (a fixed
// few), started by the first HttpInitialize with HTTP_INITIALIZE_SERVER and ended, with every
// session, group, queue, listener and connection, by the matching last HttpTerminate. An opaque
// stream whose program receives through a completion port (an overlapped receive) is served by
// the threads waiting on that port instead: the thread that takes a receive's packet is the one
// that read its bytes (a blocking receive gives the stream back to the layer's threads); what
// waits to be sent still goes out from the layer's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/accept_shortage.h"
#include "platform/completion_port.h"
#include "platform/crypt32.h"
#include "platform/socket_errors.h"
#include "platform/winsock.h"
#include "rtl/sysutils.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Result codes (Win32 numbering). With them: ERROR_FILE_NOT_FOUND (2: a configuration record
// that does not exist, platform/crypt32.h), ERROR_NOT_ENOUGH_MEMORY (8: the system gave no memory
// for it), ERROR_NOT_SUPPORTED (50: a form of a call the layer does not offer) and
// ERROR_INVALID_PARAMETER (87) of platform/socket_errors.h,
// ERROR_OPERATION_ABORTED (995) and ERROR_IO_PENDING (997) of platform/completion_port.h; a URL
// whose address the machine does not have fails to be added with WSAEADDRNOTAVAIL (10049).
// ---------------------------------------------------------------------------------------------
constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;  // the process (or the system) is out of descriptors
constexpr uint32_t ERROR_ACCESS_DENIED = 5;        // a port the process may not listen on
constexpr uint32_t ERROR_OUTOFMEMORY = 14;         // no memory: a connection accepted was closed unserved
constexpr uint32_t ERROR_INVALID_HANDLE = 6;       // an unknown or closed queue, session or group
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;   // the port is in use by another program
constexpr uint32_t ERROR_HANDLE_EOF = 38;          // the request body has been delivered whole
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;     // the URL prefix or configuration record is there already
constexpr uint32_t ERROR_MORE_DATA = 234;          // the caller's buffer cannot hold the request
constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;   // a call that needs HttpInitialize came before it
constexpr uint32_t ERROR_CONNECTION_INVALID = 1229;  // the request's connection is gone
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;  // a thread of the listener could not be made
constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;    // a send past the connection's output bound

// The system's text for a Win32 code of this layer (or "Unknown error <n>").
std::string Win32ErrorMessage(uint32_t ACode);

// ---------------------------------------------------------------------------------------------
// Identifiers, versions, flags.
// ---------------------------------------------------------------------------------------------
using HTTP_OPAQUE_ID = uint64_t;
using HTTP_REQUEST_ID = HTTP_OPAQUE_ID;
using HTTP_CONNECTION_ID = HTTP_OPAQUE_ID;
using HTTP_SERVER_SESSION_ID = HTTP_OPAQUE_ID;
using HTTP_URL_GROUP_ID = HTTP_OPAQUE_ID;
using HTTP_URL_CONTEXT = uint64_t;
constexpr HTTP_OPAQUE_ID HTTP_NULL_ID = 0;

struct HTTPAPI_VERSION {
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};
constexpr HTTPAPI_VERSION HTTPAPI_VERSION_2 = {2, 0};

struct HTTP_VERSION {
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};

// HttpInitialize / HttpTerminate.
constexpr uint32_t HTTP_INITIALIZE_SERVER = 1;
constexpr uint32_t HTTP_INITIALIZE_CONFIG = 2;
// HttpSendHttpResponse / HttpSendResponseEntityBody.
constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_DISCONNECT = 0x01;
constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_MORE_DATA = 0x02;
constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA = 0x04;
constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_OPAQUE = 0x40;
// HttpReceiveRequestEntityBody.
constexpr uint32_t HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER = 0x01;

// Properties of HttpSetUrlGroupProperty and HttpSetServerSessionProperty (our numbering).
enum : uint32_t {
  HttpServerAuthenticationProperty = 0,  // HTTP_SERVER_AUTHENTICATION_INFO (URL group)
  HttpServerLoggingProperty = 1,         // HTTP_LOGGING_INFO (URL group)
  HttpServerQosProperty = 2,             // HTTP_QOS_SETTING_INFO (URL group or session)
  HttpServerTimeoutsProperty = 3,        // HTTP_TIMEOUT_LIMIT_INFO (URL group)
  HttpServerBindingProperty = 7,         // HTTP_BINDING_INFO (URL group)
};
// Configuration records of HttpSetServiceConfiguration / HttpDeleteServiceConfiguration.
enum : uint32_t {
  HttpServiceConfigSSLCertInfo = 1,  // HTTP_SERVICE_CONFIG_SSL_SET
};
// HTTP_QOS_SETTING_INFO.QosType.
enum : uint32_t {
  HttpQosSettingTypeBandwidth = 0,        // HTTP_BANDWIDTH_LIMIT_INFO
  HttpQosSettingTypeConnectionLimit = 1,  // HTTP_CONNECTION_LIMIT_INFO
};
constexpr uint32_t HTTP_LIMIT_INFINITE = 0xFFFFFFFFu;
// HTTP_SERVER_AUTHENTICATION_INFO.AuthSchemes.
constexpr uint32_t HTTP_AUTH_ENABLE_BASIC = 0x01;
// HTTP_REQUEST_AUTH_INFO.AuthType.
constexpr uint32_t HttpRequestAuthTypeBasic = 1;
// HTTP_REQUEST_AUTH_INFO.AuthStatus: the layer found credentials and did not check them.
constexpr uint32_t HttpAuthStatusNotAuthenticated = 2;

// Known header ids: a request has 41 (0..40, the order of the server's request-name table),
// a response 30 (0..29; 0..19 as a request's, then Accept-Ranges, Age, ETag, Location,
// Proxy-Authenticate, Retry-After, Server, Set-Cookie, Vary, WWW-Authenticate).
constexpr int HttpHeaderRequestMaximum = 41;
constexpr int HttpHeaderResponseMaximum = 30;
enum : int {
  HttpHeaderConnection = 1,
  HttpHeaderTransferEncoding = 6,
  HttpHeaderUpgrade = 7,
  HttpHeaderContentLength = 11,
  HttpHeaderContentType = 12,
  HttpHeaderAuthorization = 24,
  HttpHeaderCookie = 25,
  HttpHeaderExpect = 26,
  HttpHeaderHost = 28,
  HttpHeaderReferer = 36,
  HttpHeaderUserAgent = 40,
};

// ---------------------------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------------------------
struct HTTP_PROPERTY_FLAGS {
  uint32_t Present;  // 1: the property is set
};

struct HTTP_KNOWN_HEADER {
  uint16_t RawValueLength;
  const char* pRawValue;
};

struct HTTP_UNKNOWN_HEADER {
  uint16_t NameLength;
  uint16_t RawValueLength;
  const char* pName;
  const char* pRawValue;
};

// A block of entity bytes; only the from-memory kind (DataChunkType 0) exists.
struct HTTP_DATA_CHUNK {
  uint32_t DataChunkType;
  struct {
    void* pBuffer;
    uint32_t BufferLength;
  } FromMemory;
};

// The request's URL as the layer understood it: "scheme://host:port/path?query", the host from
// the Host header in lower case (else the local address), the port always the one the request
// came to, the path with "." and ".." segments resolved and %-escapes of unreserved characters
// decoded (others kept as sent).
struct HTTP_COOKED_URL {
  uint16_t FullUrlLength;
  uint16_t HostLength;
  uint16_t AbsPathLength;
  uint16_t QueryStringLength;  // with its "?"
  const char* pFullUrl;
  const char* pHost;
  const char* pAbsPath;
  const char* pQueryString;
};

// Both addresses are TSockAddrIn for IPv4 (Family 2) and TSockAddrIn6 for IPv6 (Family 23),
// ports and addresses in network order.
struct HTTP_TRANSPORT_ADDRESS {
  TSockAddr* pRemoteAddress;
  TSockAddr* pLocalAddress;
};

struct HTTP_REQUEST_HEADERS {
  uint16_t UnknownHeaderCount;
  HTTP_UNKNOWN_HEADER* pUnknownHeaders;  // in arrival order
  HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderRequestMaximum];
};

struct HTTP_REQUEST_AUTH_INFO {
  uint32_t AuthStatus;
  uint32_t AuthType;
};

struct HTTP_REQUEST_INFO {
  uint32_t InfoType;  // 0: authentication, pInfo is an HTTP_REQUEST_AUTH_INFO
  uint32_t InfoLength;
  void* pInfo;
};

// A received request. A repeated header keeps its first value among the known headers (later
// ones travel as unknown headers); header values are cut of surrounding blanks.
struct HTTP_REQUEST_V2 {
  HTTP_CONNECTION_ID ConnectionId;
  HTTP_REQUEST_ID RequestId;
  HTTP_URL_CONTEXT UrlContext;  // the context given to HttpAddUrlToUrlGroup for the route
  HTTP_VERSION Version;
  uint32_t Verb;  // numbered as THttpVerb; 1 (unknown) with pUnknownVerb set
  uint16_t UnknownVerbLength;
  uint16_t RawUrlLength;
  const char* pUnknownVerb;
  const char* pRawUrl;  // the request target as sent
  HTTP_COOKED_URL CookedUrl;
  HTTP_TRANSPORT_ADDRESS Address;
  HTTP_REQUEST_HEADERS Headers;
  uint64_t BytesReceived;  // bytes of the head
  uint16_t RequestInfoCount;
  HTTP_REQUEST_INFO* pRequestInfo;
  uint32_t Secure;  // 1: the request came over TLS
};
static_assert(sizeof(HTTP_REQUEST_V2) <= 864, "a receive buffer adds 864 bytes for the record");

struct HTTP_RESPONSE_HEADERS {
  uint16_t UnknownHeaderCount;
  HTTP_UNKNOWN_HEADER* pUnknownHeaders;
  HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderResponseMaximum];
};

struct HTTP_RESPONSE_V2 {
  HTTP_VERSION Version;
  uint16_t StatusCode;
  uint16_t ReasonLength;
  const char* pReason;
  HTTP_RESPONSE_HEADERS Headers;
  uint16_t EntityChunkCount;
  HTTP_DATA_CHUNK* pEntityChunks;
};
static_assert(sizeof(HTTP_RESPONSE_V2) <= 568, "the server keeps a 568-byte response record");

// What a send may give for its log line; empty fields are filled from the request.
struct HTTP_LOG_FIELDS_DATA {
  uint16_t UserNameLength;
  const char* UserName;
  uint16_t ProtocolStatus;  // 0: the response's status
  uint16_t SubStatus;
  uint32_t Win32Status;
};

struct HTTP_BINDING_INFO {
  HTTP_PROPERTY_FLAGS Flags;
  HANDLE RequestQueueHandle;  // the queue the URL group's requests go to
};

struct HTTP_TIMEOUT_LIMIT_INFO {
  HTTP_PROPERTY_FLAGS Flags;
  uint16_t EntityBody;  // seconds, each
  uint16_t DrainEntityBody;
  uint16_t RequestQueue;
  uint16_t IdleConnection;
  uint16_t HeaderWait;
  uint32_t MinSendRate;  // bytes per second
};

struct HTTP_QOS_SETTING_INFO {
  uint32_t QosType;
  void* QosSetting;
};

struct HTTP_BANDWIDTH_LIMIT_INFO {
  HTTP_PROPERTY_FLAGS Flags;
  uint32_t MaxBandwidth;  // bytes per second, HTTP_LIMIT_INFINITE: none
};

struct HTTP_CONNECTION_LIMIT_INFO {
  HTTP_PROPERTY_FLAGS Flags;
  uint32_t MaxConnections;  // HTTP_LIMIT_INFINITE: none
};

struct HTTP_LOGGING_INFO {
  HTTP_PROPERTY_FLAGS Flags;
  uint32_t LoggingFlags;  // 1: local-time rollover; 2, 4, 8 accepted
  const char* SoftwareName;
  uint16_t SoftwareNameLength;
  uint16_t DirectoryNameLength;
  const char* DirectoryName;
  uint32_t Format;        // 0: W3C (the only one written)
  uint32_t Fields;        // bit i: W3C field i (date, time, c-ip, ... sc-substatus; 0x3FFFFF all)
  uint32_t RolloverType;  // 1: daily (the only rollover; others are taken as daily)
  uint32_t RolloverSize;
};

struct HTTP_SERVER_AUTHENTICATION_BASIC_PARAMS {
  uint16_t RealmLength;
  const char* Realm;
};

struct HTTP_SERVER_AUTHENTICATION_INFO {
  HTTP_PROPERTY_FLAGS Flags;
  uint32_t AuthSchemes;
  uint8_t ReceiveMutualAuth;
  uint8_t ReceiveContextHandle;
  uint8_t DisableNTLMCredentialCaching;
  uint8_t ExFlags;
  HTTP_SERVER_AUTHENTICATION_BASIC_PARAMS BasicParams;
};

// A persistent certificate binding: the https endpoint ip:port (a TSockAddrIn; address 0.0.0.0
// for every address) is served with the certificate whose SHA-1 thumbprint is pSslHash, from
// the certificate store named pSslCertStoreName ("MY" when nullptr). The binding outlives the
// process (a file of the layer), as the system's does.
struct HTTP_SERVICE_CONFIG_SSL_KEY {
  TSockAddr* pIpPort;
};
struct HTTP_SERVICE_CONFIG_SSL_PARAM {
  uint32_t SslHashLength;
  void* pSslHash;
  TGUID AppId;
  const char* pSslCertStoreName;
};
struct HTTP_SERVICE_CONFIG_SSL_SET {
  HTTP_SERVICE_CONFIG_SSL_KEY KeyDesc;
  HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};

// ---------------------------------------------------------------------------------------------
// Signatures of the exports, named as the platform's functions.
// ---------------------------------------------------------------------------------------------
namespace httpapifn {
// Version 2.0 only (else 87). Flags HTTP_INITIALIZE_SERVER and/or HTTP_INITIALIZE_CONFIG;
// each SERVER initialisation needs its own HttpTerminate with SERVER.
using HttpInitialize = uint32_t(HTTPAPI_VERSION Version, uint32_t Flags, void* pReserved);
// The last SERVER termination closes every queue, group, session, listener and connection.
using HttpTerminate = uint32_t(uint32_t Flags, void* pReserved);
using HttpCreateServerSession = uint32_t(HTTPAPI_VERSION Version, HTTP_SERVER_SESSION_ID* pServerSessionId,
                                         uint32_t Reserved);
using HttpCreateUrlGroup = uint32_t(HTTP_SERVER_SESSION_ID ServerSessionId, HTTP_URL_GROUP_ID* pUrlGroupId,
                                    uint32_t Reserved);
// pName and pSecurityAttributes must be nullptr (named queues: 50); Flags 0.
using HttpCreateRequestQueue = uint32_t(HTTPAPI_VERSION Version, const char* pName, void* pSecurityAttributes,
                                        uint32_t Flags, HANDLE* pReqQueueHandle);
using HttpSetServerSessionProperty = uint32_t(HTTP_SERVER_SESSION_ID ServerSessionId, uint32_t Property,
                                              const void* pPropertyInformation, uint32_t PropertyInformationLength);
using HttpSetUrlGroupProperty = uint32_t(HTTP_URL_GROUP_ID UrlGroupId, uint32_t Property,
                                         const void* pPropertyInformation, uint32_t PropertyInformationLength);
// pFullyQualifiedUrl: "http://host:port/path/" or "https://..." (path "/" at least; a path
// without its closing "/" is taken as if it had one). Listens on the port when nothing of this
// layer does yet. 183: the prefix is registered already; 32: another program holds the port;
// 5: no permission for the port; 87: not such a URL, or the port serves the other scheme.
using HttpAddUrlToUrlGroup = uint32_t(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl,
                                      HTTP_URL_CONTEXT UrlContext, uint32_t Reserved);
// 2 when the group does not hold the prefix. The port stops listening with its last prefix.
using HttpRemoveUrlFromUrlGroup = uint32_t(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl,
                                           uint32_t Flags);
// RequestId HTTP_NULL_ID and no OVERLAPPED only (else 50); Flags ignored. The buffer must be
// aligned for HTTP_REQUEST_V2 (87 otherwise).
using HttpReceiveHttpRequest = uint32_t(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                        HTTP_REQUEST_V2* pRequestBuffer, uint32_t RequestBufferLength,
                                        uint32_t* pBytesReturned, TOverlapped* pOverlapped);
using HttpReceiveRequestEntityBody = uint32_t(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                              void* pEntityBuffer, uint32_t EntityBufferLength,
                                              uint32_t* pBytesReturned, TOverlapped* pOverlapped);
// pCachePolicy, pReserved1 and Reserved2 are ignored. *pBytesSent (synchronous calls): the bytes
// of head and body this call put on the wire.
using HttpSendHttpResponse = uint32_t(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                      const HTTP_RESPONSE_V2* pHttpResponse, void* pCachePolicy,
                                      uint32_t* pBytesSent, void* pReserved1, uint32_t Reserved2,
                                      TOverlapped* pOverlapped, const HTTP_LOG_FIELDS_DATA* pLogData);
using HttpSendResponseEntityBody = uint32_t(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                            uint16_t EntityChunkCount, const HTTP_DATA_CHUNK* pEntityChunks,
                                            uint32_t* pBytesSent, void* pReserved1, uint32_t Reserved2,
                                            TOverlapped* pOverlapped, const HTTP_LOG_FIELDS_DATA* pLogData);
// Completes (0) when the connection ends; without OVERLAPPED it blocks until then.
using HttpWaitForDisconnect = uint32_t(HANDLE RequestQueueHandle, HTTP_CONNECTION_ID ConnectionId,
                                       TOverlapped* pOverlapped);
// ServiceHandle and pOverlapped must be nullptr. Setting an existing binding: 183; deleting a
// missing one: 2.
using HttpSetServiceConfiguration = uint32_t(HANDLE ServiceHandle, uint32_t ConfigId,
                                             const void* pConfigInformation, uint32_t ConfigInformationLength,
                                             TOverlapped* pOverlapped);
using HttpDeleteServiceConfiguration = uint32_t(HANDLE ServiceHandle, uint32_t ConfigId,
                                                const void* pConfigInformation, uint32_t ConfigInformationLength,
                                                TOverlapped* pOverlapped);
}  // namespace httpapifn

// ---------------------------------------------------------------------------------------------
// Around the calls.
// ---------------------------------------------------------------------------------------------

// COM set-up of the receive thread: nothing to do here.
inline uint32_t CoInitialize(void*) { return 0; }
inline void CoUninitialize() {}

// https endpoints speak TLS through an engine installed from above (the platform layer does not
// link the TLS library): a server calls InstallHttpApiTlsEngine() of tls/httpapi_tls.h before it
// serves https. A connection to an https endpoint is served with the certificate of the binding
// of its address and port (else of 0.0.0.0 and its port), found by thumbprint in the certificate
// store named by the binding (platform/cert_store.h; the current user's, then the machine's),
// with the chain and key of its store entry; TLS 1.2 and 1.3, HTTP/1.1 only. Without an engine,
// a binding or such a certificate, the connection is closed at once.
class THttpApiTlsSession {
 public:
  virtual ~THttpApiTlsSession() = default;
  // What the bytes taken ended in: more may come; the peer's close alert (close_notify), its
  // orderly end of sending, as a TCP FIN is; a failure (a broken record, a fatal alert).
  enum TReceived { trOpen, trClosed, trFailed };
  // Takes bytes received from the peer: appends the application bytes they carried (those before
  // an end included) to VPlain and what must go to the peer (handshake, alerts) to VWire.
  virtual TReceived Receive(const char* AData, size_t ALength, std::string& VPlain, std::string& VWire) = 0;
  // Appends the records carrying ALength application bytes to VWire. False: the session failed.
  virtual bool Send(const char* AData, size_t ALength, std::string& VWire) = 0;
  // Appends the close alert to VWire.
  virtual void Close(std::string& VWire) = 0;
};
struct THttpApiTlsEngine {
  // A server context for a certificate (with its chain) and key, both PEM; nullptr with a reason
  // in VError when they do not make one. Contexts are kept per binding and shared by sessions.
  std::shared_ptr<void> (*NewServerContext)(const std::string& ACertificatePem, const std::string& AKeyPem,
                                            std::string& VError);
  // A session of that context for one connection (HTTP/1.1 only).
  std::unique_ptr<THttpApiTlsSession> (*NewSession)(const std::shared_ptr<void>& AContext);
};
// Installs the engine (static, never freed); nullptr removes it.
void SetHttpApiTlsEngine(const THttpApiTlsEngine* AEngine);

// The certificate bindings' file: $VRN_HTTPAPI_CONFIG_DIR/sslcert.conf, else
// $XDG_CONFIG_HOME/vrnLoadrun/httpapi/sslcert.conf, else ~/.config/vrnLoadrun/httpapi/sslcert.conf.
std::string HttpApiConfigDirectory();

// What the listener makes when the process's first HttpInitialize starts it, until its last
// HttpTerminate: its I/O threads (half the processors, from 1 to 4), each with an epoll set and a
// wake-up eventfd. Besides them it holds a socket per listening address and per connection.
// HttpInitialize fails with ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY or
// ERROR_NO_SYSTEM_RESOURCES (a thread) when it cannot make them all, leaving none of them.
struct THttpApiIoShape {
  int Threads = 0;
  int Descriptors = 0;
};
THttpApiIoShape HttpApiIoShape();

// Test seams, not for production code: the layer's I/O threads now running (0 when it is not
// initialised), the connections it holds open, and its connection records still in memory
// (which outlive their connection only while a caller's call is using them).
int HttpApiIoThreadCount();
int HttpApiConnectionCount();
int HttpApiConnectionRecords();
// Test seam: the address wildcard and named hosts listen on ("" again: every IPv4 address), so
// tests of the host rules stay on loopback.
void SetHttpApiWildcardAddress(const std::string& AAddress);
// How long a connection may keep more than 1 MiB of output queued before it is ended (ms; the
// TCP servers' write time-out, 30 s, by default). Returns the value it replaces.
uint32_t SetHttpApiWriteTimeOut(uint32_t AMs);
// Test seam: connections with more than that bound queued now (they read nothing meanwhile).
int HttpApiFullConnectionCount();
// Test seam: the listener's next ACount accept passes find no memory at AStep (a std::bad_alloc
// where that step allocates): amPass, the room for what a pass takes (the peers wait in the
// backlog); amConnection, the record of a connection it accepted (closed unserved); amShortage,
// the note of a failed try (a port's shortage, platform/accept_shortage.h).
enum THttpApiAcceptMemoryStep { amPass, amConnection, amShortage };
void SetHttpApiAcceptMemoryFaults(THttpApiAcceptMemoryStep AStep, int ACount);
// The most bytes a connection of URL group AGroup may hold queued for sending (0: the default,
// 65 MiB), for connections whose request is routed there afterwards: 0, or
// ERROR_INVALID_HANDLE for a group that does not exist.
uint32_t SetHttpApiMaxOutput(HTTP_URL_GROUP_ID AGroup, uint64_t ABytes);

// Told when a port that routes to the group could not accept a connection for want of
// descriptors (ERROR_TOO_MANY_OPEN_FILES) or memory (ERROR_NOT_ENOUGH_MEMORY; ERROR_OUTOFMEMORY
// when the port had accepted it and had no memory to make the connection, which it closed
// unserved): when the shortage begins, and while it lasts at most once a minute more, ANews
// saying what it cost since (platform/accept_shortage.h; memory is one cause, whichever code
// told it first). The peers wait in the port's backlog meanwhile, and the port tries again every
// 100 ms. It runs on the layer's I/O thread that accepts, which serves connections too: it must
// not wait for the layer (a stop, a terminate), nor for long at all.
// HttpApiAcceptShortageStopped tells it once more as its server stops.
using THttpApiAcceptFailureHandler = std::function<void(uint32_t AError, const TAcceptShortageNews& ANews)>;
// Sets the group's handler (an empty one removes it): 0, or ERROR_INVALID_HANDLE for a group
// that does not exist. Once a removal has returned, the handler it removed is not running (but
// on the thread that removes it) and is not called again; a removal on the main thread runs the
// calls queued for it while it waits for a call under way.
uint32_t SetHttpApiAcceptFailureHandler(HTTP_URL_GROUP_ID AGroup, THttpApiAcceptFailureHandler AHandler);
// The group's server stops: its handler is told, on this thread, what the shortages of the ports
// that route to it cost since they were last said (ANews.Stopped, and Over when a shortage had
// ended before; nothing when nothing is left to say), and the counts of a port that routes to
// this group alone start again (a port shared with other groups goes on for them, which hear
// the same as their own servers stop). 0, or ERROR_INVALID_HANDLE for a group that does not
// exist.
uint32_t HttpApiAcceptShortageStopped(HTTP_URL_GROUP_ID AGroup);

}  // namespace vrn
