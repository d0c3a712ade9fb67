#include "httpapi/ws_connection_httpapi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/pack_helpers.h"
#include "transport/text/uri.h"

namespace vrn {

namespace {

// The reason a write past the listener's output bound gives (it ends the connection).
constexpr const char* cOutputBoundPassed =
    "The peer does not read: more would wait to be sent to it than the server's bound (MaxQueuedOutput)";

// A POST body read into a stream goes in pieces of at most this many bytes; one kept as text
// grows by pieces of at most this size too, so a claimed length allocates nothing up front.
constexpr uint32_t cBodyPiece = 100000;

std::string KnownValue(const HTTP_REQUEST_V2& aRequest, int aIndex) {
  const HTTP_KNOWN_HEADER& k = aRequest.Headers.KnownHeaders[aIndex];
  return k.pRawValue ? std::string(k.pRawValue, k.RawValueLength) : std::string();
}

std::string Text(const char* aText, size_t aLength) { return aText ? std::string(aText, aLength) : std::string(); }

// Dotted IPv4 (or the IPv6 text) and the port of an address of the request.
void ReadAddress(const TSockAddr* aAddress, std::string& VIP, Integer& VPort) {
  if (!aAddress) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (aAddress->Family == 2) {
    const auto* in = reinterpret_cast<const TSockAddrIn*>(aAddress);
    inet_ntop(AF_INET, in->Addr, text, sizeof(text));
    VPort = ntohs(in->Port);
  } else if (aAddress->Family == 23) {
    const auto* in6 = reinterpret_cast<const TSockAddrIn6*>(aAddress);
    inet_ntop(AF_INET6, in6->Addr, text, sizeof(text));
    VPort = ntohs(in6->Port);
  }
  VIP = text;
}

// Leading decimal digits after any spaces; past the largest Integer it stays there.
Integer ParseContentLength(const std::string& aValue) {
  size_t i = 0;
  while (i < aValue.size() && aValue[i] == ' ') ++i;
  int64_t value = 0;
  for (; i < aValue.size() && aValue[i] >= '0' && aValue[i] <= '9'; ++i) {
    value = value * 10 + (aValue[i] - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<Integer>(value);
}

}  // namespace

std::string BuildRequestHeaderText(const HTTP_REQUEST_V2& aRequest) {
  const HTTP_REQUEST_HEADERS& h = aRequest.Headers;
  size_t length = 0;
  for (int i = 0; i < cvrnHttpKnownRequestHeaders; ++i)
    if (h.KnownHeaders[i].RawValueLength > 0 && h.KnownHeaders[i].pRawValue)
      length += std::strlen(cvrnHttpRequestHeaderNames[i]) + 2 + h.KnownHeaders[i].RawValueLength + 2;
  for (uint16_t i = 0; i < h.UnknownHeaderCount; ++i)
    length += h.pUnknownHeaders[i].NameLength + 2 + h.pUnknownHeaders[i].RawValueLength + 2;
  std::string text;
  text.reserve(length);
  for (int i = 0; i < cvrnHttpKnownRequestHeaders; ++i) {
    const HTTP_KNOWN_HEADER& k = h.KnownHeaders[i];
    if (k.RawValueLength == 0 || !k.pRawValue) continue;
    text.append(cvrnHttpRequestHeaderNames[i]).append(": ").append(k.pRawValue, k.RawValueLength).append("\r\n");
  }
  for (uint16_t i = 0; i < h.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = h.pUnknownHeaders[i];
    text.append(Text(u.pName, u.NameLength)).append(": ").append(Text(u.pRawValue, u.RawValueLength)).append("\r\n");
  }
  return text;
}

TvrnWSConnection_HTTPAPI::TvrnWSConnection_HTTPAPI() = default;

TvrnWSConnection_HTTPAPI::~TvrnWSConnection_HTTPAPI() = default;

std::shared_ptr<TvrnWSConnection_HTTPAPI> TvrnWSConnection_HTTPAPI::Self() {
  return std::static_pointer_cast<TvrnWSConnection_HTTPAPI>(shared_from_this());
}

void TvrnWSConnection_HTTPAPI::SetHTTPRequestId(UInt64 aValue) {
  if (aValue != 0 && HTTPRequest) {
    // The record goes with the dispatch that received it: what is needed of it later is kept now.
    const HTTP_REQUEST_V2& r = *HTTPRequest;
    ReadAddress(r.Address.pRemoteAddress, FIP, FPort);
    Integer localPort = 0;
    ReadAddress(r.Address.pLocalAddress, FLocalIP, localPort);
    FURLText = Text(r.CookedUrl.pFullUrl, r.CookedUrl.FullUrlLength);
    FLocalPort = localPort;
    if (!FURLText.empty()) {
      std::string protocol, host, port, path, params;
      SplitURLParts(FURLText, protocol, host, port, path, params);
      const Integer urlPort = StrToIntDef(port, 0);
      if (urlPort != 0) FLocalPort = urlPort;
    }
    FRequestVersion = r.Version;
    FIPVersion = ipV4;
  }
  FHTTPRequestId.store(aValue, std::memory_order_release);
}

std::string TvrnWSConnection_HTTPAPI::URL() { return FURLText; }

// ---------------------------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------------------------

Integer TvrnWSConnection_HTTPAPI::BytesAvailable() {
  std::lock_guard<std::mutex> g(FInputLock);
  return static_cast<Integer>(FInput.size() - FInputPos);
}

void TvrnWSConnection_HTTPAPI::ReadBytes(TIdBytes& aBuffer, Integer aCount) {
  std::lock_guard<std::mutex> g(FInputLock);
  const size_t available = FInput.size() - FInputPos;
  const size_t count = aCount < 0 ? available : std::min(available, static_cast<size_t>(aCount));
  if (count == 0) return;
  aBuffer.insert(aBuffer.end(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos),
                 FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos + count));
  FInputPos += count;
  AddRecBytes(static_cast<Int64>(count));
}

Integer TvrnWSConnection_HTTPAPI::ReadMeasured(TIdBytes& aBuffer, TvrnMeasureInput aMeasure) {
  std::lock_guard<std::mutex> g(FInputLock);
  const size_t available = FInput.size() - FInputPos;
  if (available == 0) return 0;
  const Integer count = aMeasure(FInput.data() + FInputPos, static_cast<Integer>(available));
  if (count <= 0) return 0;
  aBuffer.insert(aBuffer.end(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos),
                 FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos) + count);
  FInputPos += static_cast<size_t>(count);
  AddRecBytes(count);
  return count;
}

void TvrnWSConnection_HTTPAPI::ClearInputBuffer() {
  std::lock_guard<std::mutex> g(FInputLock);
  FInput.clear();
  FInputPos = 0;
}

void TvrnWSConnection_HTTPAPI::DoFrameComplete() {
  TvrnWSConnectionServer_Base::DoFrameComplete();
  if (TvrnWSMsg* msg = GetWSMSG()) msg->ClearReadBuffer();
}

void TvrnWSConnection_HTTPAPI::DoReadData(Cardinal aBytesReceived) {
  if (Disconnected()) return;
  {
    std::lock_guard<std::mutex> g(FInputLock);
    const size_t got = std::min<size_t>(aBytesReceived, FReceiving.size());
    if (FInputPos >= FInput.size()) {
      // Everything before was read: the received bytes become the input. Copied rather than
      // swapped in: the receive buffer keeps its full size, so the next receive does not clear
      // all of it again (a whole buffer's writes for a message of a few bytes).
      FInput.assign(FReceiving.begin(), FReceiving.begin() + static_cast<std::ptrdiff_t>(got));
      FInputPos = 0;
    } else {
      FInput.insert(FInput.end(), FReceiving.begin(), FReceiving.begin() + static_cast<std::ptrdiff_t>(got));
    }
  }
  try {
    DoRead(true);
  } catch (...) {
    DoPeerDisconnected();
  }
}

void TvrnWSConnection_HTTPAPI::DoRead(bool aMaskRequired) {
  RunAsReader([&] {
    if (!Enabled()) {
      DoHandshake();
      return;
    }
    while (BytesAvailable() > 0 && !Disconnected() && !MustDisconnect())
      if (!DoReadStep(aMaskRequired)) break;
    if (!Disconnected() && !MustDisconnect()) ReceiveEntityBody();
  });
}

// ---------------------------------------------------------------------------------------------
// The reader and the end
// ---------------------------------------------------------------------------------------------

bool TvrnWSConnection_HTTPAPI::BeginRead() {
  // Counted before it waits, so that an end found while it waits is left to the reads.
  const bool endNotDue = FReadGate.Enter();
  FReadLock.lock();
  return endNotDue && !FEndReported.load(std::memory_order_acquire);
}

void TvrnWSConnection_HTTPAPI::EndRead() {
  FReadLock.unlock();
  FReadGate.Leave([this] { ReportEnd(); });
}

void TvrnWSConnection_HTTPAPI::ReportEndWhenNotReading() {
  // A read under way (this thread's own, or another's) reports it when it is over.
  FReadGate.Release([this] { ReportEnd(); });
}

void TvrnWSConnection_HTTPAPI::ReportEnd() {
  if (FEndReported.exchange(true, std::memory_order_acq_rel)) return;
  try {
    if (OnDisconnect) OnDisconnect(this, 0);
  } catch (...) {
    // The handler reports its own failures; the end stays reported.
  }
}

// ---------------------------------------------------------------------------------------------
// The head and the request record
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_HTTPAPI::DoReadHeaders() {
  if (!HTTPRequest) return;
  const HTTP_REQUEST_V2& r = *HTTPRequest;
  const auto verb = static_cast<THttpVerb>(r.Verb);
  const std::string method = verb >= hvOPTIONS && verb <= hvCONNECT ? HttpVerbName(verb) : std::string();
  HeadersRequest()->SetText(method + " " + Text(r.pRawUrl, r.RawUrlLength) + " HTTP/1.1\r\n" +
                            BuildRequestHeaderText(r));
}

THttpServerRequest& TvrnWSConnection_HTTPAPI::GetHttpServerRequest(THttpServerRequest& aRequest) {
  GetHttpServerRequestHead(aRequest);
  if (HasRequestBody()) ReadRequestBody(aRequest);
  return aRequest;
}

THttpServerRequest& TvrnWSConnection_HTTPAPI::GetHttpServerRequestHead(THttpServerRequest& aRequest) {
  if (!HTTPRequest) return aRequest;
  const HTTP_REQUEST_V2& r = *HTTPRequest;
  aRequest.ConnectionId = static_cast<Int64>(r.ConnectionId);
  aRequest.Stream = nullptr;
  const std::string raw = Text(r.pRawUrl, r.RawUrlLength);
  const size_t question = raw.find('?');
  aRequest.Document = TIdURI::URLDecode(raw.substr(0, question));
  aRequest.QueryParams = question == std::string::npos ? std::string() : TIdURI::URLDecode(raw.substr(question + 1));
  const auto verb = static_cast<THttpVerb>(r.Verb);
  aRequest.Method = verb >= hvOPTIONS && verb <= hvSEARCH ? HttpVerbName(verb) : Text(r.pUnknownVerb, r.UnknownVerbLength);
  aRequest.ContentType = KnownValue(r, HttpHeaderContentType);
  aRequest.AcceptEncoding = KnownValue(r, 22);
  aRequest.Cookies = KnownValue(r, HttpHeaderCookie);
  aRequest.ContentLength = ParseContentLength(KnownValue(r, HttpHeaderContentLength));
  std::string headers;
  for (int i = 0; i < cvrnHttpKnownRequestHeaders; ++i) {
    const HTTP_KNOWN_HEADER& k = r.Headers.KnownHeaders[i];
    if (k.RawValueLength == 0 || !k.pRawValue) continue;
    if (!headers.empty()) headers += "\r\n";
    headers.append(cvrnHttpRequestHeaderNames[i]).append(": ").append(k.pRawValue, k.RawValueLength);
  }
  aRequest.Headers = headers;
  aRequest.Content.clear();
  return aRequest;
}

bool TvrnWSConnection_HTTPAPI::HasRequestBody() {
  if (!HTTPRequest) return false;
  // The listener takes no transfer coding but chunks: one named means a chunked body.
  return ParseContentLength(KnownValue(*HTTPRequest, HttpHeaderContentLength)) > 0 ||
         HTTPRequest->Headers.KnownHeaders[HttpHeaderTransferEncoding].RawValueLength > 0;
}

TvrnHTTPAPIBodyRead TvrnWSConnection_HTTPAPI::ReadRequestBody(THttpServerRequest& aRequest) {
  TStringList lines;
  lines.SetText(aRequest.Headers);
  if (aRequest.Method == "POST" && OnCreatePostStream) OnCreatePostStream(aRequest, this, &lines, aRequest.Stream);
  TStream* stream = aRequest.Stream;
  const TvrnHTTPAPIBodyRead result = ReadEntityBody(aRequest.Content, stream, MaxContentSize);
  // A body cut off halfway is no upload.
  if (stream && result == hbrWhole && OnDonePostStream) OnDonePostStream(aRequest, this, &lines, stream);
  return result;
}

TvrnHTTPAPIBodyRead TvrnWSConnection_HTTPAPI::ReadEntityBody(std::string& aContent, TStream* aStream,
                                                             Int64 aMaxContent) {
  if (!HasRequestBody()) return hbrWhole;
  const bool bounded = !aStream && aMaxContent >= 0;
  // Chunks carry no length: they are read until the listener reports the body's end.
  const bool chunked = HTTPRequest->Headers.KnownHeaders[HttpHeaderTransferEncoding].RawValueLength > 0;
  const size_t wanted = chunked ? SIZE_MAX : static_cast<size_t>(ParseContentLength(KnownValue(*HTTPRequest, HttpHeaderContentLength)));
  if (bounded && !chunked && static_cast<Int64>(wanted) > aMaxContent) return hbrTooLarge;
  TIdBytes piece;
  size_t got = 0;
  while (got < wanted) {
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(wanted - got, cBodyPiece));
    piece.resize(size);
    uint32_t received = 0;
    const uint32_t result =
        HttpReceiveRequestEntityBody(HTTPReqQueue, HTTPRequestId(), HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER,
                                     piece.data(), size, &received, nullptr);
    received = std::min(received, size);
    if (received > 0) {
      got += received;
      if (bounded && static_cast<Int64>(got) > aMaxContent) {
        aContent.clear();
        return hbrTooLarge;
      }
      if (aStream) aStream->WriteBuffer(piece.data(), received);
      else aContent.append(reinterpret_cast<const char*>(piece.data()), received);
    }
    if (result == ERROR_HANDLE_EOF) return hbrWhole;
    if (result != NO_ERROR || received == 0) return hbrCutOff;
  }
  return hbrWhole;
}

// ---------------------------------------------------------------------------------------------
// The handshake and the operations
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_HTTPAPI::DoHandshake() {
  TvrnWSConnectionServer_Base::DoHandshake();
  // The reader starts clean before the 101 can bring the peer's first frame to another thread.
  ResetHixie76Reader();
  // The wait for the end goes first: once the 101 is out the whole exchange may run (and the
  // peer leave) on other threads while this one is not yet back, and the end must still come
  // through the wait.
  WaitForDisconnect();
  if (Disconnected()) return;
  SendSwitchingProtocols();
}

void TvrnWSConnection_HTTPAPI::SendSwitchingProtocols() {
  HTTP_RESPONSE_V2 response{};
  std::vector<HTTP_UNKNOWN_HEADER> unknown(64);
  response.Version = FRequestVersion;
  const std::string headerText = HeadersResponse()->Text();
  ParseResponseHeaders(response, headerText, unknown);
  std::string reason;
  FillResponseStatus(response, 101, reason);
  TvrnHTTPAPIContext* context = Asynchronous ? NewHTTPAPIContext(mthSendHttpResponse, Self()) : nullptr;
  uint32_t sent = 0;
  // The head is taken by the call itself, so the texts above may go when it returns.
  const uint32_t result =
      HttpSendHttpResponse(HTTPReqQueue, HTTPRequestId(), HTTP_SEND_RESPONSE_FLAG_OPAQUE | HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
                           &response, nullptr, context ? nullptr : &sent, nullptr, 0, context, HTTPLogData);
  if (result == NO_ERROR || (context && result == ERROR_IO_PENDING)) {
    SetEnabled(true);
    if (OnUpdate) OnUpdate(this, 1);
    ReceiveEntityBody();
    return;
  }
  FreeHTTPAPIContext(context);
  DisconnectTransport();
}

void TvrnWSConnection_HTTPAPI::CallFailed(uint32_t aResult) {
  if (aResult == ERROR_CONNECTION_INVALID) {
    SetCloseCode(0);
    DoPeerDisconnected();
  } else {
    DisconnectTransport();
  }
}

void TvrnWSConnection_HTTPAPI::SendFailed(uint32_t aResult) {
  CallFailed(aResult);
  // The listener ended the connection: the writer hears why (the server's error event).
  if (aResult == ERROR_NOT_ENOUGH_QUOTA) throw TvrnWSException(cOutputBoundPassed);
}

void TvrnWSConnection_HTTPAPI::WaitForDisconnect() {
  TvrnHTTPAPIContext* context = NewHTTPAPIContext(mthWaitForDisconnect, Self());
  const uint32_t result = HttpWaitForDisconnect(HTTPReqQueue, HTTPConnectionId, context);
  if (result == NO_ERROR || result == ERROR_IO_PENDING) return;
  FreeHTTPAPIContext(context);
  CallFailed(result);
}

void TvrnWSConnection_HTTPAPI::ReceiveEntityBody() {
  if (!IsBound()) return;
  TvrnHTTPAPIContext* context = NewHTTPAPIContext(mthReceiveRequestEntityBody, Self());
  const uint32_t size = static_cast<uint32_t>(std::max<Integer>(1, ReadBufferSize));
  FReceiving.resize(size);
  const uint32_t result =
      HttpReceiveRequestEntityBody(HTTPReqQueue, HTTPRequestId(), 0, FReceiving.data(), size, nullptr, context);
  if (result == NO_ERROR || result == ERROR_IO_PENDING) return;
  ClearInputBuffer();
  FreeHTTPAPIContext(context);
  CallFailed(result);
}

void TvrnWSConnection_HTTPAPI::WriteBytes(const TIdBytes& aBytes) {
  if (Transport() == trpSSE) return WriteEvent(aBytes);
  AddSendBytes(static_cast<Int64>(aBytes.size()));
  SendEntityBytes(aBytes);
}

void TvrnWSConnection_HTTPAPI::SendEntityBytes(const TIdBytes& aBytes) {
  uint32_t result;
  if (!Asynchronous) {
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = hctFromMemory;
    chunk.FromMemory.pBuffer = const_cast<uint8_t*>(aBytes.data());
    chunk.FromMemory.BufferLength = static_cast<uint32_t>(aBytes.size());
    result = HttpSendResponseEntityBody(HTTPReqQueue, HTTPRequestId(),
                                        HTTP_SEND_RESPONSE_FLAG_MORE_DATA | HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA, 1,
                                        &chunk, nullptr, nullptr, 0, nullptr, HTTPLogData);
    if (result == NO_ERROR) return;
    SendFailed(result);
    return;
  }
  // The context owns the chunk and the bytes until the completion.
  TvrnHTTPAPIContext* context = NewHTTPAPIContext(mthSendResponseEntityBody, Self());
  context->data = aBytes;
  context->datachunk = std::make_unique<HTTP_DATA_CHUNK>();
  context->datachunk->DataChunkType = hctFromMemory;
  context->datachunk->FromMemory.pBuffer = context->data.data();
  context->datachunk->FromMemory.BufferLength = static_cast<uint32_t>(context->data.size());
  result = HttpSendResponseEntityBody(HTTPReqQueue, HTTPRequestId(), HTTP_SEND_RESPONSE_FLAG_MORE_DATA, 1,
                                      context->datachunk.get(), nullptr, nullptr, 0, context, HTTPLogData);
  if (result == NO_ERROR || result == ERROR_IO_PENDING) return;
  FreeHTTPAPIContext(context);
  SendFailed(result);
}

void TvrnWSConnection_HTTPAPI::WriteEvent(const TIdBytes& aBytes) {
  // The event-stream writer puts its reply head in front of every event. Here the head goes out
  // once, as the response's head (its body then streams: no length, the end is the close), and
  // every event after it as body.
  const std::string_view block(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
  const size_t headEnd = block.find("\r\n\r\n");
  const std::string_view event = headEnd == std::string_view::npos ? block : block.substr(headEnd + 4);
  AddSendBytes(static_cast<Int64>(event.size()));
  if (FEventHeadSent) return SendEntityBytes(BytesOf(event));
  HTTP_RESPONSE_V2 response{};
  std::vector<HTTP_UNKNOWN_HEADER> unknown(64);
  response.Version = FRequestVersion;
  const std::string headText(headEnd == std::string_view::npos ? std::string_view() : block.substr(0, headEnd + 2));
  ParseResponseHeaders(response, headText, unknown);
  std::string reason;
  FillResponseStatus(response, 200, reason);
  HTTP_DATA_CHUNK chunk{};
  chunk.DataChunkType = hctFromMemory;
  chunk.FromMemory.pBuffer = const_cast<char*>(event.data());
  chunk.FromMemory.BufferLength = static_cast<uint32_t>(event.size());
  if (!event.empty()) {
    response.EntityChunkCount = 1;
    response.pEntityChunks = &chunk;
  }
  TvrnHTTPAPIContext* context = Asynchronous ? NewHTTPAPIContext(mthSendHttpResponse, Self()) : nullptr;
  uint32_t sent = 0;
  // The call takes the head and the event's bytes: nothing of them need outlive it.
  const uint32_t result = HttpSendHttpResponse(
      HTTPReqQueue, HTTPRequestId(),
      HTTP_SEND_RESPONSE_FLAG_MORE_DATA | (Asynchronous ? 0 : HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA), &response, nullptr,
      context ? nullptr : &sent, nullptr, 0, context, HTTPLogData);
  if (result == NO_ERROR || (context && result == ERROR_IO_PENDING)) {
    FEventHeadSent = true;
    return;
  }
  FreeHTTPAPIContext(context);
  SendFailed(result);
}

void TvrnWSConnection_HTTPAPI::DisconnectPeer() {
  if (!IsBound()) return;
  TvrnHTTPAPIContext* context = nullptr;
  HTTP_DATA_CHUNK chunk{};
  HTTP_DATA_CHUNK* chunkToSend = &chunk;
  if (Asynchronous) {
    context = NewHTTPAPIContext(mthSendDisconnect, Self());
    context->datachunk = std::make_unique<HTTP_DATA_CHUNK>();
    chunkToSend = context->datachunk.get();
  }
  const uint32_t result = HttpSendResponseEntityBody(HTTPReqQueue, HTTPRequestId(), HTTP_SEND_RESPONSE_FLAG_DISCONNECT,
                                                     1, chunkToSend, nullptr, nullptr, 0, context, HTTPLogData);
  if (result == NO_ERROR || (context && result == ERROR_IO_PENDING)) return;
  FreeHTTPAPIContext(context);
  if (result == ERROR_INVALID_PARAMETER) {
    // Nothing was answered yet (an upgrade that failed): without a response the request would
    // hold its client for ever, so a bare refusal ends it.
    HTTP_RESPONSE_V2 response{};
    response.Version = FRequestVersion;
    std::string reason;
    FillResponseStatus(response, 400, reason);
    uint32_t sent = 0;
    HttpSendHttpResponse(HTTPReqQueue, HTTPRequestId(), HTTP_SEND_RESPONSE_FLAG_DISCONNECT, &response, nullptr, &sent,
                         nullptr, 0, nullptr, HTTPLogData);
    return;
  }
  if (result == ERROR_CONNECTION_INVALID) {
    SetCloseCode(0);
    DoPeerDisconnected();
  }
}

void TvrnWSConnection_HTTPAPI::MessageQueued() {
  if (!iocompletition || !IsBound() || FFlushDue.exchange(true)) return;
  const std::shared_ptr<TvrnWSConnection_HTTPAPI> self =
      std::static_pointer_cast<TvrnWSConnection_HTTPAPI>(weak_from_this().lock());
  TvrnHTTPAPIContext* context = self ? NewHTTPAPIContext(mthFlushQueues, self) : nullptr;
  if (context && PostQueuedCompletionStatus(iocompletition, 0, 0, context)) return;
  // No pool to run it (the server has stopped): nothing will go out of this connection.
  FreeHTTPAPIContext(context);
  FFlushDue.store(false);
}

void TvrnWSConnection_HTTPAPI::SendQueuedMessages() {
  // Cleared before the flush takes the messages: one queued from now on asks for another.
  FFlushDue.store(false);
  try {
    FlushQueues();
  } catch (const Exception& e) {
    if (OnQueuedSendError) OnQueuedSendError(this, e.Message());
  }
}

// Here a close's send never waits on the peer (the listener queues it): the close holds the
// write turn for all of it.
void TvrnWSConnection_HTTPAPI::Close(Integer aCloseCode) {
  TvrnConnectionLock turn(*this);
  TvrnWSConnectionServer_Base::Close(aCloseCode);
}

void TvrnWSConnection_HTTPAPI::Disconnect(Integer aCloseCode) {
  TvrnConnectionLock turn(*this);
  TvrnWSConnectionServer_Base::Disconnect(aCloseCode);
}

void TvrnWSConnection_HTTPAPI::DoCloseConnection(const std::string& aMessage, Integer aCloseCode) {
  TvrnConnectionLock turn(*this);
  TvrnWSConnectionServer_Base::DoCloseConnection(aMessage, aCloseCode);
}

void TvrnWSConnection_HTTPAPI::WaitForCloseUnderWay() { TvrnConnectionLock turn(*this); }

void TvrnWSConnection_HTTPAPI::DoPeerDisconnected() {
  SetDisconnected(true);
  FHTTPRequestId.store(0, std::memory_order_release);
  const TwsTransport transport = Transport();
  if (transport == trpUndefined || transport == trpHTTP) return;
  ReportEndWhenNotReading();
}

void TvrnWSConnection_HTTPAPI::DoWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  if (aOpCode != opPing) return TvrnWSConnectionServer_Base::DoWriteText(aText, aOpCode, aFragmented);
  try {
    TvrnWSConnectionServer_Base::DoWriteText(aText, aOpCode, aFragmented);
  } catch (...) {
    // A ping that cannot go out says nothing the next read or the disconnect will not.
  }
}

}  // namespace vrn
