// Traffic logs: connection intercepts that write a text line for every block received or sent,
// and one each for the connect and the disconnect, to a file opened for appending. TIdLogBase
// turns the intercept calls into log calls and formats the data; TIdLogFile writes the lines of
// one connection to its own file; TvrnIdLogFileBase adds a lock around every write and entry
// points for protocol layers that log decoded messages. For servers, TIdServerInterceptLogFile
// hands out one TIdServerInterceptLogFileConnection per accepted connection (the server frees
// it), and all of them write, prefixed with the peer's address, into its one shared file.
//
// The files hold whatever crosses the wire (credentials and tokens included), so a file the log
// creates is readable and writable by its owner only.
//
// Line formats (each line ends with CR LF): "Recv <time>: <data>", "Sent <time>: <data>" and
// "Stat <text>". The time is DateTimeToStr of the local time (empty without LogTime). The data
// is the bytes as they are; with ReplaceCRLF a CR LF pair shows as <EOL>, a lone CR as <CR> and
// a lone LF as <LF>.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

#include "transport/core/global.h"
#include "transport/io/intercept.h"

namespace vrn {

constexpr const char* RSLogConnected = "Connected.";
constexpr const char* RSLogDisconnected = "Disconnected.";
constexpr const char* RSLogFileAlreadyOpen = "Unable to set Filename while log file is open.";
constexpr const char* RSLogEOL = "<EOL>";
constexpr const char* RSLogCR = "<CR>";
constexpr const char* RSLogLF = "<LF>";
constexpr const char* RSLogRecv = "Recv ";
constexpr const char* RSLogSent = "Sent ";
constexpr const char* RSLogStat = "Stat ";
constexpr const char* RSLogNoPeer = "0.0.0.0:0";

// Opens AFile for appending, creating it (owner read and write only) when it is missing.
// Raises the platform's file error when it cannot.
TIdAppendFileStream* OpenLogFileStream(const std::string& AFile);

class TIdLogBase : public TIdConnectionIntercept {
 public:
  explicit TIdLogBase(TComponent* AOwner = nullptr) : TIdConnectionIntercept(AOwner) {}
  VRN_CLASSNAME(TIdLogBase)
  // Deactivates the log (closing its file) while the most derived Close still exists.
  void BeforeDestruction() override;

  // The inherited connect, then "Connected.".
  void Connect(TComponent* AConnection) override;
  // "Disconnected." once per connect, then the inherited disconnect.
  void Disconnect() override;
  // The chain first; the bytes are logged as the application sees them.
  void Receive(TIdBytes& VBuffer) override;
  // Logged as the application wrote them, before the chain.
  void Send(TIdBytes& VBuffer) override;

  bool Active() const { return FActive.load(); }
  void SetActive(bool AValue) { AssignActive(AValue); }
  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool AValue) { FLogTime = AValue; }
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

 protected:
  void PrepareComponent() override;

  virtual void LogStatusText(const std::string& AText) = 0;
  virtual void LogIncomingData(const std::string& ATimeStamp, const std::string& AData) = 0;
  virtual void LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) = 0;
  // True opens, False closes; an unchanged value does nothing.
  virtual void AssignActive(bool AValue);
  virtual void Open() {}
  virtual void Close() {}

  // The timestamp of a data line: the local date and time, or "" without LogTime.
  std::string TimeStamp() const;
  // The data text of ABytes, with the line-break replacement when ReplaceCRLF is on.
  std::string DataText(const TIdBytes& ABytes) const;

 private:
  std::atomic<bool> FActive{false};
  // Set by a connect and taken by the first disconnect: a connection is closed from more than
  // one place, and its log says "Disconnected." once.
  std::atomic<bool> FConnectLogged{false};
  bool FLogTime = true;
  bool FReplaceCRLF = true;
};

// The lines of one connection in a file of its own. No lock: one instance, one connection.
class TIdLogFile : public TIdLogBase {
 public:
  explicit TIdLogFile(TComponent* AOwner = nullptr) : TIdLogBase(AOwner) {}
  ~TIdLogFile() override;
  VRN_CLASSNAME(TIdLogFile)

  // Activates the log when it is not active, then writes (time and a blank when LogTime) the
  // formatted text (with the line-break replacement when ReplaceCRLF) and CR LF.
  virtual void LogFormatted(const std::string& AFormat, std::initializer_list<TVarRec> AArgs = {});

  const std::string& Filename() const { return FFilename; }
  // EIdException "Unable to set Filename while log file is open." while the file is open.
  void SetFilename(const std::string& AValue);

 protected:
  void LogStatusText(const std::string& AText) override;
  void LogIncomingData(const std::string& ATimeStamp, const std::string& AData) override;
  void LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) override;
  void Open() override;
  void Close() override;
  // Appends AText's bytes unchanged; dropped while no file is open.
  virtual void WriteLogText(const std::string& AText);

 private:
  std::string FFilename;
  std::unique_ptr<TIdAppendFileStream> FFileStream;
};

// A file log whose every write passes its lock, so lines from several threads never mix within
// a line; protocol layers log decoded messages through its entry points.
class TvrnIdLogFileBase : public TIdLogFile {
 public:
  explicit TvrnIdLogFileBase(TComponent* AOwner = nullptr) : TIdLogFile(AOwner) {}
  VRN_CLASSNAME(TvrnIdLogFileBase)

  // Always timestamped, without the line-break replacement: a "Sent " line and a "Recv " line.
  virtual void LogSendString(const std::string& aText);
  virtual void LogSendDecodedString(const std::string& aText);
  virtual void LogRecvString(const std::string& aText);
  virtual void LogRecvDecodedString(const std::string& aText);

  void EnterCS() { FLock.Enter(); }
  void LeaveCS() { FLock.Leave(); }

 protected:
  void WriteLogText(const std::string& AText) override;

 private:
  TIdCriticalSection FLock;
};

class TvrnIdLogFileClient : public TvrnIdLogFileBase {
 public:
  explicit TvrnIdLogFileClient(TComponent* AOwner = nullptr) : TvrnIdLogFileBase(AOwner) {}
  VRN_CLASSNAME(TvrnIdLogFileClient)
};

// A server intercept whose connection intercepts all write into one shared log, line by line.
class TIdServerInterceptLogBase : public TIdServerIntercept {
 public:
  explicit TIdServerInterceptLogBase(TComponent* AOwner = nullptr) : TIdServerIntercept(AOwner) {}
  VRN_CLASSNAME(TIdServerInterceptLogBase)

  // Run once, before the first line is written.
  void Init() override {}
  // A new, active TIdServerInterceptLogFileConnection without owner, writing to this log; the
  // caller frees it.
  TIdConnectionIntercept* Accept(TComponent* AConnection) override;
  // Ignores an empty text; otherwise, under the lock, Init before the first line ever, then
  // DoLogWriteString.
  void LogWriteString(const std::string& AText);

  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool AValue) { FLogTime = AValue; }
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool AValue) { FReplaceCRLF = AValue; }

 protected:
  virtual void DoLogWriteString(const std::string& AText) = 0;

 private:
  TIdCriticalSection FLock;
  bool FHasInit = false;
  bool FLogTime = true;
  bool FReplaceCRLF = true;
};

// The shared log in a file, created or opened when the first line is written. Without a
// Filename it is the program's own path with the extension ".log".
class TIdServerInterceptLogFile : public TIdServerInterceptLogBase {
 public:
  explicit TIdServerInterceptLogFile(TComponent* AOwner = nullptr) : TIdServerInterceptLogBase(AOwner) {}
  ~TIdServerInterceptLogFile() override;
  VRN_CLASSNAME(TIdServerInterceptLogFile)

  void Init() override;

  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& AValue) { FFilename = AValue; }

 protected:
  void DoLogWriteString(const std::string& AText) override;

 private:
  std::string FFilename;
  std::unique_ptr<TIdAppendFileStream> FFileStream;
};

class TvrnIdLogFileServer : public TIdServerInterceptLogFile {
 public:
  explicit TvrnIdLogFileServer(TComponent* AOwner = nullptr) : TIdServerInterceptLogFile(AOwner) {}
  VRN_CLASSNAME(TvrnIdLogFileServer)
};

// One connection's intercept of a server log: its lines, prefixed with the peer's address,
// go to the server log (not owned, which must outlive it).
class TIdServerInterceptLogFileConnection : public TIdLogBase {
 public:
  explicit TIdServerInterceptLogFileConnection(TComponent* AOwner = nullptr) : TIdLogBase(AOwner) {}
  VRN_CLASSNAME(TIdServerInterceptLogFileConnection)

  TIdServerInterceptLogBase* ServerInterceptLog() const { return FServerInterceptLog; }
  void SetServerInterceptLog(TIdServerInterceptLogBase* AValue) { FServerInterceptLog = AValue; }

 protected:
  void LogStatusText(const std::string& AText) override;
  void LogIncomingData(const std::string& ATimeStamp, const std::string& AData) override;
  void LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) override;
  // "peerIP:peerPort" of the connection's socket, or "0.0.0.0:0" when the intercepted
  // component is not a TCP connection with a socket binding.
  virtual std::string PeerAddressText();

 private:
  void WriteLine(const std::string& ALine);

  TIdServerInterceptLogBase* FServerInterceptLog = nullptr;
};

}  // namespace vrn
