// WebSocket traffic logs: the client's and the server's file log intercepts that can also write
// frames in decoded form. A client's outgoing frames and a server's incoming frames are masked
// on the wire, so their raw bytes say little; with UnMaskFrames the connection
// (TvrnWSConnection_Net) writes one decoded line per frame ("[text] hi") and the client log
// leaves the raw frame bytes out. The raw lines of both logs show credentials (Authorization
// values, the password of a URL login) masked.
//
// Owners: a client owns its TvrnWSIdLogFileClient; a server owns its TvrnWSIdLogFileServer and
// frees the per-connection intercept that Accept hands out when the connection ends.
#pragma once

#include <atomic>
#include <string>

#include "engine/ws_types.h"
#include "transport/tcp/traffic_log.h"

namespace vrn {

// "continuation", "text", "binary", "close", "ping", "pong"; "none" for anything else.
std::string GetOpCodeName(TOpcode aOpCode);

// aText with the values of Authorization and Proxy-Authorization lines (the scheme kept) and
// the password of a "/vrn/auth/url/<user>/<password>" path replaced by "***". Line ends may be
// CR and LF or the log's "<EOL>", "<CR>" and "<LF>" marks.
std::string MaskLoggedCredentials(const std::string& aText);

// Counts the live objects of the class that holds it, so that a hook that looks for one on
// every message can tell at once that none exists anywhere.
template <class T>
class TvrnLiveCount {
 public:
  TvrnLiveCount() { gLive.fetch_add(1); }
  TvrnLiveCount(const TvrnLiveCount&) : TvrnLiveCount() {}
  TvrnLiveCount& operator=(const TvrnLiveCount&) { return *this; }
  ~TvrnLiveCount() { gLive.fetch_sub(1); }
  static bool Any() { return gLive.load() != 0; }

 private:
  static inline std::atomic<int> gLive{0};
};

// The client's log: one file for the client's connection.
class TvrnWSIdLogFileClient : public TvrnIdLogFileClient {
 public:
  explicit TvrnWSIdLogFileClient(TComponent* AOwner = nullptr) : TvrnIdLogFileClient(AOwner) {}
  VRN_CLASSNAME(TvrnWSIdLogFileClient)

  bool UnMaskFrames() const { return FUnMaskFrames.load(std::memory_order_relaxed); }
  void SetUnMaskFrames(bool AValue) { FUnMaskFrames.store(AValue, std::memory_order_relaxed); }
  // Raw sent bytes are logged (cleared by the connection while it writes a frame).
  bool SentData() const { return FSentData.load(std::memory_order_acquire); }
  void SetSentData(bool AValue) { FSentData.store(AValue, std::memory_order_release); }

 protected:
  void PrepareComponent() override;
  void LogIncomingData(const std::string& ATimeStamp, const std::string& AData) override;
  // The raw sent bytes only when UnMaskFrames is off or the sent-data flag is set.
  void LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) override;

 private:
  std::atomic<bool> FUnMaskFrames{false};
  std::atomic<bool> FSentData{true};
  TvrnLiveCount<TvrnWSIdLogFileClient> FLive;
};

// One server connection's intercept of a TvrnWSIdLogFileServer.
class TvrnWSIdLogFileServerConnection : public TIdServerInterceptLogFileConnection {
 public:
  explicit TvrnWSIdLogFileServerConnection(TComponent* AOwner = nullptr)
      : TIdServerInterceptLogFileConnection(AOwner) {}
  VRN_CLASSNAME(TvrnWSIdLogFileServerConnection)

  // Writes "<peer ip>:<peer port> <<-- <date and time>: " AText and CR LF into the server log.
  void LogRecvDecodedString(const std::string& AText);

  bool UnMaskFrames() const { return FUnMaskFrames.load(std::memory_order_relaxed); }
  void SetUnMaskFrames(bool AValue) { FUnMaskFrames.store(AValue, std::memory_order_relaxed); }

 protected:
  void LogIncomingData(const std::string& ATimeStamp, const std::string& AData) override;
  void LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) override;

 private:
  std::atomic<bool> FUnMaskFrames{false};
  TvrnLiveCount<TvrnWSIdLogFileServerConnection> FLive;
};

// The server's log: every connection writes into its one shared file.
class TvrnWSIdLogFileServer : public TvrnIdLogFileServer {
 public:
  explicit TvrnWSIdLogFileServer(TComponent* AOwner = nullptr) : TvrnIdLogFileServer(AOwner) {}
  VRN_CLASSNAME(TvrnWSIdLogFileServer)

  // A new, active TvrnWSIdLogFileServerConnection without owner that writes into this log,
  // with LogTime, ReplaceCRLF and UnMaskFrames copied; the caller frees it.
  TIdConnectionIntercept* Accept(TComponent* AConnection) override;

  bool UnMaskFrames() const { return FUnMaskFrames.load(std::memory_order_relaxed); }
  void SetUnMaskFrames(bool AValue) { FUnMaskFrames.store(AValue, std::memory_order_relaxed); }

 private:
  std::atomic<bool> FUnMaskFrames{false};
};

}  // namespace vrn
