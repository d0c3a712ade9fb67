// The connection of the HTTP Server API server: one request of the API's listener turned into a
// WebSocket connection of the engine. The request head is rebuilt as text for the shared
// handshake and classification code; a valid upgrade is answered with a 101 sent in the API's
// opaque mode, after which the request's entity body is the incoming byte stream (one
// outstanding receive of ReadBufferSize bytes, completed on the engine's pool) and each frame
// written is one entity-body send. A plain HTTP request yields the request record
// (THttpServerRequest) the server's HTTP handling uses. The server's connection
// (TvrnWSConnectionServer_HTTPAPI) derives from it and adds the handshake object and the replies.
//
// Lifetime: held by std::shared_ptr; every operation in flight holds it through its context
// (http_api_engine.h), so the object outlives its last completion. The request record
// (HTTPRequest) lives in the receive context's buffer, which goes when the new-request dispatch
// returns: everything read from it (addresses, URL, the head, the request record, the handshake)
// is read during that dispatch, the addresses and the URL as soon as HTTPRequestId is set.
//
// Threads: the first DoRead (handshake and 101) runs on the pool thread that dispatched the new
// request; every later DoReadData on whichever pool thread takes the completion. A read (the
// handshake, or the frames of one receive) is the connection's reader: reads run one at a time.
// Writes come from any thread and are serialised by the connection's main lock; what the
// outgoing queues hold is sent by a flush posted to the pool when a message is queued. The end
// of the connection may be found on several threads at once (a failed send on a writer's
// thread, a failed receive, the wait-for-disconnect completion): it is reported once
// (OnDisconnect), and never while a read runs, since the end lets go of the buffers the reader
// uses; an end found meanwhile is reported by the read when it is over, and no read begins
// after it.
//
// Failures: 1229 from a send, receive or wait means the peer has gone: CloseCode 0 and
// DoPeerDisconnected (the server's disconnect handling, no send). Any other failure drops the
// connection (marked disconnected, DisconnectPeer). Writes raise nothing of their own, but for
// one the listener refused because the connection's output passed its bound (the server's
// Options.MaxQueuedOutput): the connection is ended, and the write raises with the reason, which
// the server's error event reports when the write came from a handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/read_gate.h"
#include "httpapi/http_api_engine.h"
#include "httpapi/ws_server_base.h"
#include "rtl/datetime.h"

namespace vrn {

// One plain HTTP request as the server's HTTP handling sees it (8-bit text is UTF-8 here).
struct THttpServerRequest {
  // The raw URL up to the first "?", URL-decoded.
  std::string Document;
  // The verb's name, or the raw text of a verb the API does not know.
  std::string Method;
  // One line per known request header present ("Name: value"), joined with CR LF.
  std::string Headers;
  std::string AcceptEncoding;
  std::string ContentType;
  // The body, when no stream took it.
  std::string Content;
  // The raw URL after the first "?", URL-decoded.
  std::string QueryParams;
  std::string Cookies;
  // The leading decimal digits of Content-Length (spaces before them skipped), 0 when none;
  // a larger number counts as the largest Integer.
  Integer ContentLength = 0;
  std::string AuthUsername;
  std::string AuthPassword;
  bool AuthExists = false;
  Int64 ConnectionId = 0;
  // The stream OnCreatePostStream gave the body to (the handler's), else nullptr.
  TStream* Stream = nullptr;
};

// The answer a handler gives to a plain HTTP request (the server component uses it).
struct THttpServerResponse {
  std::string ContentText;
  std::string ContentType;
  std::string CustomHeaders;
  std::string AuthRealm;
  Integer ResponseNo = 0;
  TStream* ContentStream = nullptr;
  TDateTime Date = 0;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  std::string CacheControl;
};

// How the read of a request body ended.
enum TvrnHTTPAPIBodyRead : uint8_t {
  // To its end (a request without a body included).
  hbrWhole,
  // Longer than the bound of a body kept in memory: the rest is not read.
  hbrTooLarge,
  // It ended before its end (the peer went, its coding broke, it came too slowly).
  hbrCutOff
};

// A POST body is about to be read: the handler may give the stream it goes to.
using TvrnHTTPAPICreatePostStreamEvent = std::function<void(const THttpServerRequest& Sender,
                                                            TvrnWSConnection* Connection, TStrings* aHeaders,
                                                            TStream*& Stream)>;
// The POST body has been written to aStream.
using TvrnHTTPAPIDonePostStreamEvent = std::function<void(const THttpServerRequest& Request,
                                                          TvrnWSConnection* Connection, TStrings* aHeaders,
                                                          TStream* aStream)>;

class TvrnWSConnection_HTTPAPI : public TvrnWSConnectionServer_Base {
 public:
  TvrnWSConnection_HTTPAPI();
  ~TvrnWSConnection_HTTPAPI() override;
  VRN_CLASSNAME(TvrnWSConnection_HTTPAPI)

  // -- The request ---------------------------------------------------------------------------

  HANDLE HTTPReqQueue = nullptr;
  // Set before HTTPRequestId: the received record (valid during the new-request dispatch).
  HTTP_REQUEST_V2* HTTPRequest = nullptr;
  // 0: no longer bound. Setting it (non-zero) reads and keeps the peer's and the local address
  // and the URL from HTTPRequest at once.
  UInt64 HTTPRequestId() const { return FHTTPRequestId.load(std::memory_order_acquire); }
  void SetHTTPRequestId(UInt64 aValue);
  UInt64 HTTPConnectionId = 0;
  // The engine's log block or nullptr, passed with every send.
  const HTTP_LOG_FIELDS_DATA* HTTPLogData = nullptr;
  HANDLE iocompletition = nullptr;
  // Sends carry a context and complete on the pool.
  bool Asynchronous = false;
  // ReadBufferSize (inherited): the size of one entity-body receive.

  TvrnHTTPAPICreatePostStreamEvent OnCreatePostStream;
  TvrnWSDisconnectEvent OnDisconnect;
  TvrnHTTPAPIDonePostStreamEvent OnDonePostStream;
  // A send of what the queues held failed on a pool thread (the connection has ended), with the
  // write's error text: the server reports it as its error event.
  TvrnWSErrorEvent OnQueuedSendError;

  // -- Overrides of the connection tree --------------------------------------------------------

  bool Active() override { return HTTPRequestId() != 0; }
  bool IsBound() override { return HTTPRequestId() != 0; }
  // IP, Port, LocalIP and LocalPort: read from the request when it is bound (the local port is
  // the full URL's, else the local address's).
  TwsIPVersion GetIPVersion() override { return ipV4; }
  // The request's full URL ("http://host:port/path?query").
  std::string URL() override;

  // Received bytes the frame reader has not taken.
  Integer BytesAvailable() override;
  void ReadBytes(TIdBytes& aBuffer, Integer aCount) override;
  Integer ReadMeasured(TIdBytes& aBuffer, TvrnMeasureInput aMeasure) override;
  // One entity-body send of aBytes.
  void WriteBytes(const TIdBytes& aBytes) override;
  // Every frame goes out through WriteBytes as one send: nothing to do.
  void WriteLine(const std::string&) override {}
  void BeginWrite() override {}
  void FlushWrite() override {}
  void EndWrite() override {}
  void ClearInputBuffer() override;
  // The base handshake's reply lines, then the 101 (opaque) and the wait for the disconnect.
  void DoHandshake() override;
  // A ping whose write fails raises nothing.
  void DoWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented) override;
  // Before the handshake: the handshake. Then every buffered frame, and the next receive.
  void DoRead(bool aMaskRequired) override;
  // Ends the response and closes the TCP connection (the API's disconnect send).
  void DisconnectPeer() override;
  // The closes any thread may start hold the connection's write turn (its main lock) from
  // their first step (the queues sent and the connection marked disconnected) until their close
  // frame has gone, so that the end after a read (WaitForCloseUnderWay) never comes between.
  void Close(Integer aCloseCode) override;
  void Disconnect(Integer aCloseCode) override;
  void DoCloseConnection(const std::string& aMessage, Integer aCloseCode) override;
  using TvrnWSConnectionServer_Base::Close;
  using TvrnWSConnectionServer_Base::Disconnect;

  // -- Operations ----------------------------------------------------------------------------

  // HeadersRequest := the request line ("METHOD rawurl HTTP/1.1") and the request's headers.
  void DoReadHeaders();
  // The request record, with the body read (into OnCreatePostStream's stream for a POST when
  // it gives one). Returns aRequest.
  THttpServerRequest& GetHttpServerRequest(THttpServerRequest& aRequest);
  // The request record from the head alone: nothing of the body is read (Content empty).
  THttpServerRequest& GetHttpServerRequestHead(THttpServerRequest& aRequest);
  // The request announced a body: a Content-Length above 0, or a transfer coding (chunks).
  bool HasRequestBody();
  // The body of the request whose record aRequest is, read to its end whatever its framing (the
  // listener decodes chunks): into the stream OnCreatePostStream gives for a POST, else into
  // aRequest.Content, there at most MaxContentSize bytes. OnDonePostStream hears of a stream's
  // body only when it came whole.
  TvrnHTTPAPIBodyRead ReadRequestBody(THttpServerRequest& aRequest);
  // The body into aStream when given, else into aContent, at most aMaxContent bytes there (below
  // 0: no bound); a Content-Length beyond the bound is refused before anything is read. The
  // body grows as it arrives: a claimed length allocates nothing up front.
  TvrnHTTPAPIBodyRead ReadEntityBody(std::string& aContent, TStream* aStream, Int64 aMaxContent);
  // The most bytes of a body kept in memory by ReadRequestBody (below 0: no bound).
  Int64 MaxContentSize = -1;
  // An entity-body receive completed with aBytesReceived bytes (the pool calls it).
  void DoReadData(Cardinal aBytesReceived);
  // The flush a queued message asked the pool for (mthFlushQueues): what the queues hold goes
  // out; a failed send goes to OnQueuedSendError.
  void SendQueuedMessages();
  // Posts the wait for the end of the TCP connection.
  virtual void WaitForDisconnect();
  // Posts the next entity-body receive (nothing when not bound).
  virtual void ReceiveEntityBody();
  // The peer has gone: disconnected, unbound, and (unless no protocol was spoken) OnDisconnect,
  // once the reader is out (ReportEndWhenNotReading).
  virtual void DoPeerDisconnected();
  // OnDisconnect, once per connection, as soon as no read of the connection's data runs: at
  // once when none does, else (also when the caller is the reader itself) by that read when it
  // is over. No read begins once the end is due.
  void ReportEndWhenNotReading();
  // Runs aRead as a read of the connection's data, after any other read is over; not at all when
  // the connection's end was reported or due as it was called. A read already waiting for
  // another one when the end is found still runs, and the end is reported after it. What aRead
  // raises goes on.
  template <class F>
  void RunAsReader(F&& aRead) {
    const bool read = BeginRead();
    try {
      if (read) aRead();
    } catch (...) {
      EndRead();
      throw;
    }
    EndRead();
  }

 protected:
  // The reader's buffer of a finished frame is not kept.
  void DoFrameComplete() override;
  // A message was queued: the pool is asked for a flush (one packet at a time), as the
  // completion port's handler is asked for a pass, so the message goes out without waiting for
  // the peer's next input.
  void MessageQueued() override;
  // Returns once no close another thread began is between its first step and its close frame.
  void WaitForCloseUnderWay();
  // Marked disconnected and DisconnectPeer, once.
  void DisconnectTransport() { DisconnectOnError(); }
  std::shared_ptr<TvrnWSConnection_HTTPAPI> Self();

 private:
  void SendSwitchingProtocols();
  // One entity-body send of aBytes.
  void SendEntityBytes(const TIdBytes& aBytes);
  // An event of an event stream: the first one goes with the response's head.
  void WriteEvent(const TIdBytes& aBytes);
  // A failed call's verdict: 1229 ends as the peer's leaving, anything else drops the transport.
  void CallFailed(uint32_t aResult);
  // The same for a failed send of the connection's data; one past the listener's output bound
  // (which ended the connection) then raises TvrnWSException with the reason.
  void SendFailed(uint32_t aResult);
  // A read begins (false: the end came first, nothing is to be read) and ends (the end found
  // meanwhile is reported by the last read out).
  bool BeginRead();
  void EndRead();
  void ReportEnd();

  std::atomic<UInt64> FHTTPRequestId{0};
  // A flush is posted to the pool and has not begun yet.
  std::atomic<bool> FFlushDue{false};
  // Keeps the report of the end until no read runs (a read waiting for another one's end
  // counts), and keeps reads from beginning once the end is due.
  TvrnReadGate FReadGate;
  std::atomic<bool> FEndReported{false};
  // Held by the read that runs (recursive: the handshake's read reads nothing of its own).
  std::recursive_mutex FReadLock;
  // The response head of an event stream went out (its events follow as body); under the main lock.
  bool FEventHeadSent = false;
  HTTP_VERSION FRequestVersion{1, 1};
  // Read from the request when it is bound; read-only afterwards.
  std::string FURLText;

  // The bytes received and not yet read (from FInputPos on); FInputLock guards them against
  // ClearInputBuffer from other threads.
  std::mutex FInputLock;
  TIdBytes FInput;
  size_t FInputPos = 0;
  // The target of the outstanding entity-body receive: only the receive's poster and its
  // completion touch it, and they never run at once.
  TIdBytes FReceiving;
};

using TvrnWSConnection_HTTPAPIPtr = std::shared_ptr<TvrnWSConnection_HTTPAPI>;

// The request head's header text: one "Name: value" CR LF line per known header that has a
// value (in the API's order), then every unknown header in the request's order.
std::string BuildRequestHeaderText(const HTTP_REQUEST_V2& aRequest);

}  // namespace vrn
