// The HTTP/2 layer of a connection: the server session (SETTINGS, PING and WINDOW_UPDATE
// answered, requests raised, responses written, errors mapped to GOAWAY or RST_STREAM) and the
// RFC 8441 tunnel that carries a WebSocket in DATA frames of one stream.
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/http2/hpack.h"
#include "engine/http2/http2_frame.h"
#include "engine/ws_connection.h"
#include "rtl/sysutils.h"
#include "transport/core/exceptions.h"
#include "transport/iocp/iocp_io_handler.h"

namespace vrn {

namespace {

const char* const RSFirstFrameSettings = "First frame received must be settings.";
const char* const cClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The close code of a tunnel whose stream or connection the peer ended.
constexpr Integer cTunnelEndCode = 1006;

// Depth of the session's own transport use on this thread: its frames and reads bypass the
// tunnel that the framing layer's frames go through.
thread_local int tRawDepth = 0;

struct TRawScope {
  TRawScope() { ++tRawDepth; }
  ~TRawScope() { --tRawDepth; }
  TRawScope(const TRawScope&) = delete;
  TRawScope& operator=(const TRawScope&) = delete;
};

// The session whose request (or push) this thread is raising: the replies written meanwhile are
// paced by its reader's gate on requests.
thread_local const TvrnWSConnection_Base_HTTP2* tRaising = nullptr;

struct TRaisingScope {
  explicit TRaisingScope(const TvrnWSConnection_Base_HTTP2* aSession) : FPrevious(std::exchange(tRaising, aSession)) {}
  ~TRaisingScope() { tRaising = FPrevious; }
  TRaisingScope(const TRaisingScope&) = delete;
  TRaisingScope& operator=(const TRaisingScope&) = delete;

 private:
  const TvrnWSConnection_Base_HTTP2* FPrevious;
};

}  // namespace

TvrnWSConnection_Base_HTTP2::TvrnWSConnection_Base_HTTP2() = default;

TvrnWSConnection_Base_HTTP2::~TvrnWSConnection_Base_HTTP2() {
  // The writer's queue refers to the reader's stream list.
  FHTTP2FrameWrite.reset();
  FHTTP2FrameRead.reset();
}

TStringList* TvrnWSConnection_Base_HTTP2::HTTP2PushPromisePendingRequests() {
  if (!FHTTP2PushPromisePendingRequests) FHTTP2PushPromisePendingRequests = MakeOwned<TStringList>();
  return FHTTP2PushPromisePendingRequests.get();
}

TvrnHTTP2_Frame_Settings* TvrnWSConnection_Base_HTTP2::HTTP2Settings() { return HTTP2FrameWrite()->Frame_Settings(); }

TvrnHTTP2_Frame_Settings* TvrnWSConnection_Base_HTTP2::HTTP2PeerSettings() {
  if (!FPeerSettings) FPeerSettings = MakeOwned<TvrnHTTP2_Frame_Settings>(h2frServerRead);
  return FPeerSettings.get();
}

void TvrnWSConnection_Base_HTTP2::BindReader(TvrnHTTP2_Frame& aReader) {
  aReader.OnWriteBytes = [this](TObject*, const TIdBytes& aBytes) { OnHTTP2WriteBytesEvent(aBytes); };
  aReader.OnReadFrameHeader = [this](TvrnHTTP2_Frame*, Th2FrameType aType) { CheckHTTP2FirstFrame(aType); };
  aReader.OnReadFrameSettings = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) { OnHTTP2ReadFrameSettingsEvent(f); };
  aReader.OnReadFramePing = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) { OnHTTP2ReadFramePingEvent(f); };
  aReader.OnReadFrameWindowUpdate = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) {
    OnHTTP2ReadFrameWindowUpdateEvent(f);
  };
  aReader.OnReadFrameRSTStream = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) { OnHTTP2ReadFrameRSTStreamEvent(f); };
  aReader.OnReadFrameGoAway = [this](TvrnHTTP2_Frame*, TvrnHTTP2_Frame_Base* f) { OnHTTP2ReadFrameGoAwayEvent(f); };
  aReader.OnReadStreamResponse = [this](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s) {
    OnHTTP2ReadStreamResponseEvent(s);
  };
  aReader.OnReadStreamResponseFragment = [this](TvrnHTTP2_Frame*, TvrnHTTP2_StreamResponse* s, const TIdBytes& b) {
    if (s->Tunnel && s->StreamIdentifier == HTTP2TunnelStream()) OnHTTP2TunnelData(b);
  };
}

TvrnHTTP2_Frame* TvrnWSConnection_Base_HTTP2::HTTP2FrameRead() {
  if (!FHTTP2FrameRead) {
    FHTTP2FrameRead = MakeOwned<TvrnHTTP2_Frame>(h2frServerRead);
    BindReader(*FHTTP2FrameRead);
    if (FHTTP2FrameWrite) {
      FHTTP2FrameWrite->WriteDataFrames()->SetStreams(FHTTP2FrameRead->Streams());
      FHTTP2FrameRead->SendQueue = FHTTP2FrameWrite->WriteDataFrames();
    }
  }
  return FHTTP2FrameRead.get();
}

TvrnHTTP2_Frame* TvrnWSConnection_Base_HTTP2::HTTP2FrameWrite() {
  if (!FHTTP2FrameWrite) {
    const bool client = FHTTP2FrameRead && FHTTP2FrameRead->FrameRole() == h2frClientRead;
    FHTTP2FrameWrite = MakeOwned<TvrnHTTP2_Frame>(client ? h2frClientWrite : h2frServerWrite);
    TvrnHTTP2_Frame* writer = FHTTP2FrameWrite.get();
    writer->OnWriteBytes = [this](TObject*, const TIdBytes& aBytes) { OnHTTP2WriteBytesEvent(aBytes); };
    writer->Frame_PushPromise()->OnRequestPromisedStreamId = [this](TObject*, Integer& aId) {
      OnHTTP2RequestPromisedStreamIdEvent(aId);
    };
    // Send windows live in the stream entries, which the reader keeps; a stream reset either
    // way drops its queued DATA at once.
    TvrnHTTP2_Write_Data_Frames* queue = writer->WriteDataFrames();
    queue->SetStreams(HTTP2FrameRead()->Streams());
    HTTP2FrameRead()->SendQueue = queue;
    // Outside the queue's lock, on the thread whose write took it past the bound.
    queue->OnOverBound = [this](Int64 aBound) { EndHTTP2OutputOverBound(aBound); };
    // What held the waiting requests went meanwhile (perhaps on another thread): the pass that
    // raises them is asked for where passes come only with input (ResumeHTTP2Output).
    queue->OnRequestsMayGo = [this] { MessageQueued(); };
    // Runs under the queue's lock, perhaps on a thread that does not hold the writer's: the
    // reset goes out without the writer's frame objects.
    queue->OnStreamFailed = [this](Integer aStream) {
      HTTP2FrameRead()->StreamResetByUs(aStream);
      TvrnHTTP2_Frame_RSTStream rst(h2frServerWrite);
      rst.OnWriteBytes = [this](TObject*, const TIdBytes& aBytes) { OnHTTP2WriteBytesEvent(aBytes); };
      rst.TargetStreamIdentifier = aStream;
      rst.ErrorCode = h2erINTERNAL_ERROR;
      rst.WriteBytes();
    };
  }
  return FHTTP2FrameWrite.get();
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2WriteBytesEvent(const TIdBytes& aBytes) {
  TRawScope raw;
  WriteBuffered(aBytes);
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2RequestPromisedStreamIdEvent(Integer& aStreamIdentifier) {
  aStreamIdentifier = HTTP2FrameRead()->StreamIdentifierCounter()->GetNewIdentifier();
}

void TvrnWSConnection_Base_HTTP2::CheckHTTP2FirstFrame(Integer aFrameType) {
  if (FSettingsReceived || aFrameType == h2ftSETTINGS) return;
  RaiseHTTP2Error(h2erNO_ERROR, RSFirstFrameSettings, h2errGO_AWAY, 0);
}

// ---------------------------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_HTTP2::StartHTTP2Session() {
  TvrnHTTP2_Frame* reader = HTTP2FrameRead();
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  TvrnHTTP2_Frame_Settings* ours = writer->Frame_Settings();
  // The reader holds the peer to what we announce.
  reader->MaxFrameSize = ours->MaxFrameSize;
  reader->MaxConcurrentStreams = ours->MaxConcurrentStreams;
  reader->InitialWindowSize = ours->InitialWindowSize;
  reader->EnableConnectProtocol = ours->EnableConnectProtocol;
  reader->HPACK()->SetDynamicTableSizeLimit(ours->HeaderTableSize);
  writer->WriteDataFrames()->MaxHeld = HTTP2MaxQueuedOutput;
  // A peer that sends more than it reads is held back well before that: its DATA is granted no
  // window, and its requests wait (the reply to the last one let through may take what is held
  // past the bound: it goes all the same, as the peer reads it).
  writer->WriteDataFrames()->HoldGrantsAt = HTTP2MaxQueuedOutput / 2;
  writer->WriteDataFrames()->HoldRequestsAt = HTTP2MaxQueuedOutput / 2;
  {
    std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
    ours->ACK = false;
    ours->WriteBytes();
  }
  SetEnabled(true);
  if (OnUpdate) OnUpdate(this, 1);
}

void TvrnWSConnection_Base_HTTP2::DoReadHTTP2() {
  TIdBytes bytes;
  {
    TRawScope raw;
    if (BytesAvailable() <= 0) return;
    ReadBytes(bytes, -1);
  }
  HTTP2ReadAndAnswer(bytes);
  // A peer that keeps talking (PINGs, SETTINGS) keeps no shut window or idle session alive.
  CheckHTTP2TimeOuts();
}

void TvrnWSConnection_Base_HTTP2::HTTP2ReadAndAnswer(const TIdBytes& aBytes) {
  TvrnHTTP2_Frame* reader = HTTP2FrameRead();
  // The reader resumes at the next frame after a stream error, so the rest of the bytes are
  // fed again until they are all taken.
  bool first = true;
  for (;;) {
    try {
      if (first) reader->ReadBytes(aBytes);
      else reader->ReadBytes(nullptr, 0);
      // What the peer read (its WINDOW_UPDATEs) may have let the writer send what held its
      // grants and its requests back.
      reader->GrantWithheld();
      // Not past the session's end, which another thread may bring meanwhile.
      if (reader->HeldRequests() > 0 && !Disconnected())
        reader->RaiseHeldRequests([this] { return !Disconnected(); });
      return;
    } catch (const TvrnHTTP2Exception& e) {
      first = false;
      if (e.ErrorResponse == h2errGO_AWAY) {
        SendHTTP2GoAway(e.ErrorCode, "");
        return;
      }
      reader->StreamResetByUs(e.StreamIdentifier);
      TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
      std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
      TvrnHTTP2_Frame_RSTStream* rst = writer->Frame_RSTStream();
      rst->TargetStreamIdentifier = e.StreamIdentifier;
      rst->ErrorCode = e.ErrorCode;
      rst->WriteBytes();
      if (Disconnected()) return;
    } catch (const EIdSilentException&) {
      throw;
    } catch (const EIdException&) {
      // The transport failed while answering: the connection is over.
      throw;
    } catch (const std::exception& e) {
      // Anything else leaves the session in no known state (RFC 7540 5.4.1).
      SendHTTP2GoAway(h2erINTERNAL_ERROR, "");
      throw;
    }
  }
}

void TvrnWSConnection_Base_HTTP2::SendHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData) {
  try {
    TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
    std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
    TvrnHTTP2_Frame_GoAway* goaway = writer->Frame_GoAway();
    goaway->LastStreamid = FHTTP2FrameRead ? FHTTP2FrameRead->LastStreamIdentifierRecv() : 0;
    goaway->ErrorCode = aErrorCode;
    goaway->AdditionalDebugData = aDebugData;
    goaway->WriteBytes();
  } catch (const std::exception&) {
    // The peer may be gone already; the disconnect below is what matters.
  }
  // Nothing more goes out on this connection: what waited for the peer's windows goes now.
  if (FHTTP2FrameWrite) FHTTP2FrameWrite->WriteDataFrames()->Clear();
  // A peer still sending (a burst that is ended here) would otherwise get a reset in place of
  // the orderly end, and with it lose the GOAWAY it had received but not yet read.
  DrainTransportOnClose();
  Disconnect();
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2ReadFrameSettingsEvent(TvrnHTTP2_Frame_Base* aFrame) {
  auto* settings = static_cast<TvrnHTTP2_Frame_Settings*>(aFrame);
  FSettingsReceived = true;
  if (settings->ACK) {
    FSettingsSent = true;
    return;
  }
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  {
    std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
    // Only what the frame lists changes (RFC 7540 6.5).
    settings->ApplyListedTo(*HTTP2PeerSettings());
    if (settings->Listed(cvrnH2SettingsHeaderTableSize)) {
      // RFC 7541 4.2: the encoder's table shrinks at once, and its next block says so.
      TvrnHTTP2_HPACK* hpack = writer->HPACK();
      hpack->SetDynamicTableSizeLimit(settings->HeaderTableSize);
      if (hpack->DynamicTableSize() > settings->HeaderTableSize) hpack->SetDynamicTableSize(settings->HeaderTableSize);
    }
    TvrnHTTP2_Frame_Settings ack(writer->FrameRole());
    ack.OnWriteBytes = [this](TObject*, const TIdBytes& aBytes) { OnHTTP2WriteBytesEvent(aBytes); };
    ack.ACK = true;
    ack.WriteBytes();
  }
  if (settings->Listed(cvrnH2SettingsInitialWindowSize))
    writer->SetWriteDataFramesInitialWindowSize(settings->InitialWindowSize);
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2ReadFramePingEvent(TvrnHTTP2_Frame_Base* aFrame) {
  auto* ping = static_cast<TvrnHTTP2_Frame_Ping*>(aFrame);
  if (ping->ACK) {
    PongReceived(std::string(ping->PayLoad.begin(), ping->PayLoad.end()), true);
    return;
  }
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_Ping* answer = writer->Frame_Ping();
  answer->ACK = true;
  answer->PayLoad = ping->PayLoad;
  answer->WriteBytes();
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2ReadFrameWindowUpdateEvent(TvrnHTTP2_Frame_Base* aFrame) {
  auto* update = static_cast<TvrnHTTP2_Frame_WindowUpdate*>(aFrame);
  HTTP2FrameWrite()->SetWriteDataFramesWindowSize(update->StreamIdentifier, update->WindowSizeIncrement);
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2ReadFrameRSTStreamEvent(TvrnHTTP2_Frame_Base* aFrame) {
  // The reader has forgotten the stream and dropped its queued DATA.
  if (aFrame->StreamIdentifier == HTTP2TunnelStream()) {
    FTunnelPeerEnded = true;
    Disconnect(cTunnelEndCode);
  }
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2ReadFrameGoAwayEvent(TvrnHTTP2_Frame_Base*) {
  // The peer opens nothing more; what is running finishes. A tunnel ends with it.
  if (HTTP2TunnelStream() != 0) {
    FTunnelPeerEnded = true;
    Disconnect(cTunnelEndCode);
  }
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2ReadStreamResponseEvent(TvrnHTTP2_StreamResponse* aStream) {
  if (!aStream->Frame_Headers) return;
  if (aStream->Connect && !aStream->Tunnel) {
    // A plain CONNECT, or one that ends its stream: nothing here carries what it asks for. It is
    // answered as a tunnel nobody takes is, and keeps no slot.
    RefuseHTTP2Stream(aStream->StreamIdentifier, !aStream->HeadersSent);
    return;
  }
  // An extended CONNECT that does not become the connection's WebSocket has no one to carry
  // it: it is answered (501 when nobody did) and reset, so it keeps no slot (RFC 7540 8.1).
  struct TFinishConnect {
    TvrnWSConnection_Base_HTTP2& Session;
    TvrnHTTP2_StreamResponse& Stream;
    ~TFinishConnect() {
      if (!Stream.Tunnel || Stream.StreamIdentifier == Session.HTTP2TunnelStream()) return;
      try {
        Session.RefuseHTTP2Stream(Stream.StreamIdentifier, !Stream.HeadersSent);
      } catch (...) {
        // The transport failed while answering; the read pass learns it next.
      }
    }
  } finish{*this, *aStream};
  if (!OnHTTP2Request) return;
  TStringList* headers = aStream->Frame_Headers->Headers();
  static const TIdBytes cNoBytes;
  const TIdBytes& body = aStream->Frame_Data ? aStream->Frame_Data->Data() : cNoBytes;
  const Integer previous = FHTTP2CurrentStream;
  FHTTP2CurrentStream = aStream->StreamIdentifier;
  struct TRestore {
    Integer& Slot;
    Integer Value;
    ~TRestore() { Slot = Value; }
  } restore{FHTTP2CurrentStream, previous};
  TRaisingScope raising(this);
  OnHTTP2Request(this, headers, body, aStream->StreamIdentifier, 0, aStream->Post_Stream);
}

// ---------------------------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_HTTP2::AddResponseLine(TStrings& aHeaders, const std::string& aLine) {
  const size_t colon = aLine.find(':', aLine.empty() || aLine[0] != ':' ? 0 : 1);
  if (colon == std::string::npos) return;
  const std::string name = LowerCase(Trim(aLine.substr(0, colon)));
  // RFC 7540 8.1.2.2: connection-specific fields make the message malformed.
  if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
      name == "upgrade")
    return;
  aHeaders.Add(aLine);
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2Response(Integer aStreamIdentifier, Integer aStatus, TStrings* aHeaders,
                                                      TIdBytes aBody, bool aEndStream) {
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_Headers* headers = writer->Frame_Headers();
  headers->Clear();
  headers->ClearFlags();
  headers->EndHeaders = true;
  const bool bodiless = aBody.empty() && aEndStream;
  headers->EndStream = bodiless;
  TStringList* lines = headers->Headers();
  lines->Add(":status: " + std::to_string(aStatus));
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) AddResponseLine(*lines, aHeaders->Get(i));
  headers->StreamIdentifier = aStreamIdentifier;
  headers->WriteBytes();
  const Integer stream = headers->StreamIdentifier;
  if (TvrnHTTP2_StreamResponsePtr entry = HTTP2FrameRead()->Streams()->GetStream(stream)) entry->HeadersSent = true;
  if (bodiless) {
    HTTP2FrameRead()->Streams()->CloseLocal(stream);
    return;
  }
  if (aBody.empty()) return;
  TvrnHTTP2_Frame_Data* data = writer->Frame_Data();
  data->Clear();
  data->StreamIdentifier = stream;
  data->StreamIdentifierRequest = aStreamIdentifier;
  data->EndStream = aEndStream;
  data->Paced = tRaising == this;
  data->Data().swap(aBody);
  data->WriteBytes();
}

void TvrnWSConnection_Base_HTTP2::DoWriteHTTP2Response(IvrnHTTP2Response& aResponse, TStrings* aPushLinks,
                                                       const std::string& aAuthority, Integer aStreamIdentifierRequest,
                                                       Integer aStreamIdentifierPush) {
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TStringList lines;
  aResponse.GetHeaderLines(lines);
  lines.Add(std::string("server: ") + cvrnHTTP2ServerValue);
  TIdBytes body;
  TOwned<TStream> source;
  Int64 sourceSize = 0;
  const bool hasBody = aResponse.TakeContent(body, source, sourceSize);
  const Integer stream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
  TvrnHTTP2_Frame_Headers* headers = writer->Frame_Headers();
  headers->Clear();
  headers->ClearFlags();
  headers->EndHeaders = true;
  headers->EndStream = !hasBody;
  headers->Headers()->Add(":status: " + std::to_string(aResponse.ResponseNo()));
  for (int i = 0; i < lines.Count(); ++i) AddResponseLine(*headers->Headers(), lines.Get(i));
  headers->StreamIdentifier = stream;
  headers->WriteBytes();
  if (TvrnHTTP2_StreamResponsePtr entry = HTTP2FrameRead()->Streams()->GetStream(stream)) entry->HeadersSent = true;
  // Promises go before the body that refers to them (RFC 7540 8.2.1).
  if (aPushLinks && HTTP2PeerSettings()->EnablePush)
    for (int i = 0; i < aPushLinks->Count(); ++i) DoSendHTTP2PushPromise(aPushLinks->Get(i), aAuthority);
  if (!hasBody) {
    HTTP2FrameRead()->Streams()->CloseLocal(stream);
    return;
  }
  TvrnHTTP2_Frame_Data* data = writer->Frame_Data();
  data->Clear();
  data->StreamIdentifier = stream;
  data->StreamIdentifierRequest = aStreamIdentifierRequest;
  data->EndStream = true;
  data->Paced = tRaising == this;
  data->Data().swap(body);
  // A stream body is read as the peer's windows take it, never whole ahead of them.
  data->SetSource(std::move(source), sourceSize);
  data->WriteBytes();
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2ResponseStream(TStream* aStream, const std::string& aContentType,
                                                            TStrings* aCustomHeaders, Integer aStreamIdentifier) {
  TStringList lines;
  lines.Add("cache-control: no-cache");
  lines.Add("content-type: " + aContentType);
  if (aCustomHeaders)
    for (int i = 0; i < aCustomHeaders->Count(); ++i) lines.Add(aCustomHeaders->Get(i));
  lines.Add(std::string("server: ") + cvrnHTTP2ServerValue);
  TIdBytes body;
  if (aStream) {
    const Int64 size = aStream->Size();
    body.resize(static_cast<size_t>(std::max<Int64>(size, 0)));
    aStream->SetPosition(0);
    if (size > 0) aStream->ReadBuffer(body.data(), size);
  }
  // END_STREAM goes with the body, or with the HEADERS when there is none.
  DoSendHTTP2Response(aStreamIdentifier, 200, &lines, std::move(body), true);
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2ResponseText(const std::string& aText, const std::string& aContentType,
                                                          TStrings* aCustomHeaders, Integer aStreamIdentifier) {
  TStringStream stream(aText);
  DoSendHTTP2ResponseStream(&stream, aContentType, aCustomHeaders, aStreamIdentifier);
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2ResponseRedirect(const std::string& aLocation) {
  TStringList lines;
  lines.Add("location: " + aLocation);
  lines.Add(std::string("server: ") + cvrnHTTP2ServerValue);
  // The answer belongs on the request's stream; only outside a request does it open one.
  DoSendHTTP2Response(FHTTP2CurrentStream, 302, &lines, TIdBytes(), true);
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2ResponseCode(Integer aCode, const std::string&) {
  DoSendHTTP2ResponseCode(aCode, FHTTP2CurrentStream);
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2ResponseCode(Integer aCode, Integer aStreamIdentifier) {
  TStringList lines;
  lines.Add(std::string("server: ") + cvrnHTTP2ServerValue);
  DoSendHTTP2Response(aStreamIdentifier, aCode, &lines, TIdBytes(), true);
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority) {
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_PushPromise* promise = writer->Frame_PushPromise();
  promise->Clear();
  promise->EndHeaders = true;
  TStringList* lines = promise->Headers();
  lines->Add(":method: GET");
  lines->Add(":scheme: https");
  lines->Add(":authority: " + aAuthority);
  lines->Add(":path: " + aPath);
  promise->StreamIdentifier = writer->Frame_Headers()->StreamIdentifier;
  promise->WriteBytes();
  const Integer promised = promise->PromisedStreamid();
  TvrnHTTP2Request request;
  request.Method = h2meGet;
  request.URL = aPath;
  HTTP2FrameRead()->AddStreamRequest(promised, &request);
  HTTP2PushPromisePendingRequests()->Add(std::to_string(promised));
}

void TvrnWSConnection_Base_HTTP2::DoHTTP2PushPromiseRequest(Integer aStreamIdentifier) {
  if (!OnHTTP2Request) return;
  TvrnHTTP2_StreamResponsePtr stream = HTTP2FrameRead()->Streams()->GetStream(aStreamIdentifier);
  if (!stream) return;
  TStringList headers;
  headers.Add(":method=GET");
  headers.Add(":path=" + stream->Request()->URL);
  // A push follows the request that asked for it: paced with it.
  TRaisingScope raising(this);
  OnHTTP2Request(this, &headers, TIdBytes(), 0, aStreamIdentifier, nullptr);
}

void TvrnWSConnection_Base_HTTP2::SendHTTP2PendingPushPromises() {
  if (FHTTP2PushPromiseSending || !FHTTP2PushPromisePendingRequests) return;
  FHTTP2PushPromiseSending = true;
  struct TClear {
    bool& Flag;
    ~TClear() { Flag = false; }
  } clear{FHTTP2PushPromiseSending};
  TStringList* pending = FHTTP2PushPromisePendingRequests.get();
  while (pending->Count() > 0) {
    const Integer id = static_cast<Integer>(StrToInt64Def(pending->Get(0), 0));
    pending->Delete(0);
    DoHTTP2PushPromiseRequest(id);
  }
}

void TvrnWSConnection_Base_HTTP2::RefuseHTTP2Stream(Integer aStreamIdentifier, bool aAnswer) {
  if (aAnswer) DoSendHTTP2ResponseCode(501, aStreamIdentifier);
  ResetHTTP2Stream(aStreamIdentifier, h2erNO_ERROR);
}

void TvrnWSConnection_Base_HTTP2::ResetHTTP2Stream(Integer aStreamIdentifier, Th2ErrorCodes aErrorCode) {
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  HTTP2FrameRead()->StreamResetByUs(aStreamIdentifier);
  TvrnHTTP2_Frame_RSTStream* rst = writer->Frame_RSTStream();
  rst->TargetStreamIdentifier = aStreamIdentifier;
  rst->ErrorCode = aErrorCode;
  rst->WriteBytes();
}

// ---------------------------------------------------------------------------------------------
// Time limits
// ---------------------------------------------------------------------------------------------

uint64_t TvrnWSConnection_Base_HTTP2::CheckHTTP2TimeOuts() {
  if (!FHTTP2FrameRead || FHTTP2FrameRead->FrameRole() != h2frServerRead || Disconnected()) return 0;
  const uint64_t now = GetTickCount64();
  uint64_t windowDue = 0;
  uint64_t idleDue = 0;
  if (!CheckHTTP2WindowTimeOut(now, windowDue) || !CheckHTTP2IdleTimeOut(now, idleDue)) return 0;
  if (windowDue == 0 || idleDue == 0) return windowDue + idleDue;
  return std::min(windowDue, idleDue);
}

bool TvrnWSConnection_Base_HTTP2::CheckHTTP2WindowTimeOut(uint64_t aNow, uint64_t& aDue) {
  TvrnHTTP2_Write_Data_Frames* queue = FHTTP2FrameWrite ? FHTTP2FrameWrite->WriteDataFrames() : nullptr;
  if (!queue || HTTP2WindowTimeOut <= 0) return true;
  const uint64_t limit = static_cast<uint64_t>(HTTP2WindowTimeOut);
  uint64_t since = queue->StalledSince();
  if (since != 0 && aNow - since >= limit) {
    std::vector<Integer> streams;
    bool connection = false;
    queue->TakeStalled(aNow - limit, streams, connection);
    // Streams whose peer keeps its window shut go first; a connection whose own window stays
    // shut goes whole.
    for (Integer stream : streams) {
      ResetHTTP2Stream(stream, h2erCANCEL);
      if (stream != HTTP2TunnelStream()) continue;
      // The WebSocket it carried cannot send: it ends as when its peer resets the stream.
      FTunnelPeerEnded = true;
      Disconnect(cTunnelEndCode);
    }
    if (connection) {
      SendHTTP2GoAway(h2erENHANCE_YOUR_CALM, "");
      return false;
    }
    // What those streams held may have been what kept the peer's requests waiting: they go on
    // in this pass, not in one that input or another time limit brings.
    if (!streams.empty()) RaiseHeldHTTP2Requests();
    since = queue->StalledSince();
  }
  if (since != 0) aDue = since + limit;
  return true;
}

bool TvrnWSConnection_Base_HTTP2::CheckHTTP2IdleTimeOut(uint64_t aNow, uint64_t& aDue) {
  if (HTTP2IdleTimeOut <= 0) return true;
  const uint64_t limit = static_cast<uint64_t>(HTTP2IdleTimeOut);
  TvrnHTTP2_Write_Data_Frames* queue = FHTTP2FrameWrite ? FHTTP2FrameWrite->WriteDataFrames() : nullptr;
  const UInt64 opened = FHTTP2FrameRead->PeerStreamsOpened();
  // A stream that opened since the last look, even one already done, was activity.
  const bool busy =
      opened != FIdleStreamsSeen || FHTTP2FrameRead->Streams()->Count() > 0 || (queue && queue->Count() > 0);
  FIdleStreamsSeen = opened;
  if (busy) {
    FIdleSince = 0;
    // Looked at again then: a stream may end with no pass of ours to see it.
    aDue = aNow + limit;
    return true;
  }
  if (FIdleSince == 0) FIdleSince = aNow;
  if (aNow - FIdleSince >= limit) {
    SendHTTP2GoAway(h2erNO_ERROR, "");
    return false;
  }
  aDue = FIdleSince + limit;
  return true;
}

void TvrnWSConnection_Base_HTTP2::ResumeHTTP2Output() {
  TvrnHTTP2_Write_Data_Frames* queue = FHTTP2FrameWrite ? FHTTP2FrameWrite->WriteDataFrames() : nullptr;
  if (queue && queue->WaitsForTransport()) queue->SendPending();
  if (!FHTTP2FrameRead) return;
  if (FHTTP2FrameRead->HeldRequests() > 0) RaiseHeldHTTP2Requests();
  else FHTTP2FrameRead->GrantWithheld();
}

void TvrnWSConnection_Base_HTTP2::RaiseHeldHTTP2Requests() {
  if (!FHTTP2FrameRead || FHTTP2FrameRead->HeldRequests() == 0 || Disconnected()) return;
  // The requests that waited go on as the reader's own would, their errors answered alike...
  HTTP2ReadAndAnswer(TIdBytes());
  // ...and their pushes too: outside a read no read's end sends them.
  if (!Disconnected()) SendHTTP2PendingPushPromises();
}

void TvrnWSConnection_Base_HTTP2::EndHTTP2OutputOverBound(Int64 aBound) {
  if (!FOutputOverBound.exchange(true)) {
    try {
      // A tunnel's WebSocket ends as when its peer resets its stream (its queued messages go
      // with the stream); then the connection, whose peer reads nothing of what it is sent.
      if (const Integer tunnel = HTTP2TunnelStream(); tunnel != 0 && TunnelEndsItsStreamOnly()) {
        ResetHTTP2Stream(tunnel, h2erCANCEL);
        FTunnelPeerEnded = true;
        Disconnect(cTunnelEndCode);
      }
      SendHTTP2GoAway(h2erENHANCE_YOUR_CALM, "");
    } catch (...) {
      // The connection is ending all the same; the writer hears why below.
    }
  }
  throw EvrnOutputQueueFull(WSAENOBUFS, RSOutputQueueFull + std::to_string(aBound) + RSOutputQueueFullEnd);
}

bool TvrnWSConnection_Base_HTTP2::HTTP2PassWanted(uint64_t aDue) {
  const uint64_t now = GetTickCount64();
  // One asked for already comes in time, and looks again then.
  if (FHTTP2PassDue > now && FHTTP2PassDue <= aDue) return false;
  FHTTP2PassDue = aDue;
  return true;
}

void TvrnWSConnection_Base_HTTP2::ReleaseBuffers() {
  TvrnWSConnection_Abstract::ReleaseBuffers();
  // Queued bodies (and the files they are read from) and the stream entries go now, not when
  // the connection object itself does.
  if (FHTTP2FrameWrite) FHTTP2FrameWrite->WriteDataFrames()->Clear();
  if (FHTTP2FrameRead) FHTTP2FrameRead->Streams()->Clear();
}

void TvrnWSConnection_Base_HTTP2::DoSendHTTP2Ping(const std::string& aText) {
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_Ping* ping = writer->Frame_Ping();
  ping->ACK = false;
  ping->SetPayLoad(aText);
  ping->WriteBytes();
}

// ---------------------------------------------------------------------------------------------
// RFC 8441 tunnel
// ---------------------------------------------------------------------------------------------

bool TvrnWSConnection_Base_HTTP2::InRawTunnelScope() { return tRawDepth != 0; }

bool TvrnWSConnection_Base_HTTP2::TunnelEndsItsStreamOnly() const {
  return HTTP2TunnelStream() != 0 && FHTTP2FrameRead && FHTTP2FrameRead->FrameRole() == h2frServerRead;
}

bool TvrnWSConnection_Base_HTTP2::EndHTTP2Tunnel() {
  if (!FHTTP2FrameRead || FHTTP2FrameRead->FrameRole() != h2frServerRead) return false;
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  // Locks in the order the tunnel's writes take them (session writer, connection, then the
  // data frames' queue): the closing thread is often not the connection's own.
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnConnectionLock lock(*this);
  const Integer stream = FTunnelStream.exchange(0, std::memory_order_acq_rel);
  if (stream == 0) return false;
  FTunnelEnded = true;
  {
    std::lock_guard<std::mutex> t(FTunnelLock);
    FTunnelIn.clear();
    FTunnelInPos = 0;
  }
  FTunnelOut.clear();
  // Our half of the stream ends, unless the peer reset it (then it is gone).
  TvrnHTTP2_StreamResponsePtr entry = HTTP2FrameRead()->Streams()->GetStream(stream);
  if (entry && !entry->LocalClosed) {
    TvrnHTTP2_Frame_Data* data = writer->Frame_Data();
    data->Clear();
    data->StreamIdentifier = stream;
    data->EndStream = true;
    data->WriteBytes();
  }
  FTunnelPeerEnded = false;
  SetTransport(trpHTTP2);
  return true;
}

void TvrnWSConnection_Base_HTTP2::AcceptHTTP2Tunnel(Integer aStreamIdentifier) {
  TStringList lines;
  lines.Add(std::string("server: ") + cvrnHTTP2ServerValue);
  // The CONNECT is answered with 200 and the stream stays open both ways (RFC 8441 5).
  DoSendHTTP2Response(aStreamIdentifier, 200, &lines, TIdBytes(), false);
  FTunnelStream.store(aStreamIdentifier, std::memory_order_release);
  SetTransport(trpRFC8441);
}

void TvrnWSConnection_Base_HTTP2::StartHTTP2TunnelClient() {
  if (!FHTTP2FrameRead) {
    FHTTP2FrameRead = MakeOwned<TvrnHTTP2_Frame>(h2frClientRead);
    BindReader(*FHTTP2FrameRead);
  }
  FHTTP2FrameRead->OnReadFrameHeader = nullptr;
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_Settings* ours = writer->Frame_Settings();
  ours->EnablePush = false;
  // The reader takes promises only as far as we announced them.
  FHTTP2FrameRead->EnablePush = ours->EnablePush;
  TIdBytes preface(cClientPreface, cClientPreface + 24);
  OnHTTP2WriteBytesEvent(preface);
  ours->WriteBytes();
}

void TvrnWSConnection_Base_HTTP2::SendHTTP2TunnelConnect(TStrings* aHeaders) {
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_Headers* headers = writer->Frame_Headers();
  headers->Clear();
  headers->ClearFlags();
  headers->EndHeaders = true;
  headers->EndStream = false;
  headers->Headers()->Assign(aHeaders);
  headers->StreamIdentifier = 0;
  headers->WriteBytes();
  HTTP2FrameRead()->OpenLocalStream(headers->StreamIdentifier)->Tunnel = true;
  FTunnelStream.store(headers->StreamIdentifier, std::memory_order_release);
}

void TvrnWSConnection_Base_HTTP2::OnHTTP2TunnelData(const TIdBytes& aBytes) {
  std::lock_guard<std::mutex> g(FTunnelLock);
  if (FTunnelInPos > 0 && FTunnelInPos == FTunnelIn.size()) {
    FTunnelIn.clear();
    FTunnelInPos = 0;
  }
  FTunnelIn.insert(FTunnelIn.end(), aBytes.begin(), aBytes.end());
}

Integer TvrnWSConnection_Base_HTTP2::TunnelBytesAvailable() {
  Integer raw = 0;
  {
    TRawScope scope;
    raw = RawBytesAvailable();
  }
  std::lock_guard<std::mutex> g(FTunnelLock);
  return static_cast<Integer>(FTunnelIn.size() - FTunnelInPos) + raw;
}

void TvrnWSConnection_Base_HTTP2::TunnelReadBytes(TIdBytes& aBuffer, Integer aCount) {
  std::lock_guard<std::mutex> g(FTunnelLock);
  size_t n = FTunnelIn.size() - FTunnelInPos;
  if (aCount >= 0) n = std::min(n, static_cast<size_t>(aCount));
  const auto from = FTunnelIn.begin() + static_cast<std::ptrdiff_t>(FTunnelInPos);
  aBuffer.insert(aBuffer.end(), from, from + static_cast<std::ptrdiff_t>(n));
  FTunnelInPos += n;
  if (FTunnelInPos == FTunnelIn.size()) {
    FTunnelIn.clear();
    FTunnelInPos = 0;
  }
}

void TvrnWSConnection_Base_HTTP2::TunnelClearInput() {
  std::lock_guard<std::mutex> g(FTunnelLock);
  FTunnelIn.clear();
  FTunnelInPos = 0;
}

void TvrnWSConnection_Base_HTTP2::TunnelPump() {
  TIdBytes bytes;
  {
    TRawScope scope;
    if (RawBytesAvailable() <= 0) return;
    RawReadBytes(bytes, -1);
  }
  HTTP2ReadAndAnswer(bytes);
}

void TvrnWSConnection_Base_HTTP2::TunnelBeginWrite() { FTunnelOut.clear(); }

void TvrnWSConnection_Base_HTTP2::TunnelWriteBytes(const TIdBytes& aBytes) {
  FTunnelOut.insert(FTunnelOut.end(), aBytes.begin(), aBytes.end());
}

void TvrnWSConnection_Base_HTTP2::TunnelFlushWrite() {
  if (FTunnelOut.empty()) return;
  TvrnHTTP2_Frame* writer = HTTP2FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer->WriteLock());
  TvrnHTTP2_Frame_Data* data = writer->Frame_Data();
  data->Clear();
  data->StreamIdentifier = HTTP2TunnelStream();
  data->EndStream = false;
  data->Data().swap(FTunnelOut);
  FTunnelOut.clear();
  data->WriteBytes();
}

void TvrnWSConnection_Base_HTTP2::TunnelEndWrite() { FTunnelOut.clear(); }

}  // namespace vrn
