// Server I/O handlers: a TCP server's accept strategy. Accept waits on a listening binding,
// takes one connection and returns the client I/O handler it will be read and written through.
// TIdServerIOHandlerStack, which accepts into TIdIOHandlerStack handlers, is what a server makes
// for itself when none is assigned; TLS and completion-port server handlers derive from the base.
// One handler serves every listener thread of its server at once, so Accept keeps no state in
// the handler. The returned client handler belongs to the caller.
#pragma once

#include <functional>

#include "platform/accept_shortage.h"
#include "transport/io/io_handler_socket.h"
#include "transport/tcp/scheduler.h"

namespace vrn {

class TIdServerIOHandler : public TIdComponent {
 public:
  explicit TIdServerIOHandler(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  VRN_CLASSNAME(TIdServerIOHandler)

  // Waits for and accepts one connection on the listening ASocket; nil when AListenerThread
  // was stopped meanwhile. The base accepts nothing.
  virtual TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn);
  // A client handler for a connection, without owner; nil in the base. The server does not
  // call it.
  virtual TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn);
  // Called by the server before it listens, and after it has stopped its connections.
  virtual void Init() {}
  virtual void Shutdown() {}
  // Referenced, not owned; forgotten when that scheduler is freed.
  virtual void SetScheduler(TIdScheduler* AScheduler);
  TIdScheduler* Scheduler() const { return FScheduler; }

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  TIdScheduler* FScheduler = nullptr;
};

// Pauses a listener thread after an accept that failed for want of resources (descriptors,
// threads), so that it does not spin while the shortage lasts: about 50 ms, cut short when the
// listener is stopped.
void ListenerBackOff(TIdThread* AListenerThread);

// What a listener thread does between two waits for a connection (its server counts what it
// must say meanwhile). The TCP server's listener threads implement it.
class IIdListenerWaiting {
 public:
  virtual void ListenerWaiting() = 0;

 protected:
  ~IIdListenerWaiting() = default;
};

// Waits up to 250 ms for a connection on ASocket: true when one waits. When none came, the
// listener thread does its waiting work (IIdListenerWaiting) before the next wait. The Accept of
// every server handler waits through it.
bool WaitForConnection(TIdSocketHandle* ASocket, TIdThread* AListenerThread);

// For an Accept whose accept of a readable listening socket just failed: when the process is
// out of descriptors (10024) or of buffer memory (10055) raises that socket error, which the
// listener reports and pauses on (the socket stays readable, so a retry at once would spin; the
// peers wait in the backlog meanwhile). Returns for any other failure (a peer that reset before
// it was accepted), which is retried at once.
void CheckAcceptShortage();

// A listener's shortage goes on (see platform/accept_shortage.h): what the listener reports in
// place of the failure itself once the shortage was said, at most once a minute, and once more
// when it stops (News.Stopped) with what the shortage cost since it was last said ("Could not
// accept connections until it stopped, in the last 12 s: ...", or, of a shortage over before the
// stop, "... until 3540 s before it stopped, in the last 60 s of the shortage: ..."). News says what
// it cost since the last report and every cause met since (each cause's Error is its first
// failure when the listener kept it); InnerException is the failure at hand (EIdSocketError
// 10024, EThread, ...), which Cause names on one line as "ClassName: message".
class EIdAcceptShortage : public EIdException {
 public:
  EIdAcceptShortage(const TAcceptShortageNews& ANews, const Exception& ACause);
  std::string ClassName() const override { return "EIdAcceptShortage"; }
  [[noreturn]] void Raise() const override { throw *this; }
  TAcceptShortageNews News;
  std::string Cause;
};

// A connection that a listener accepted was closed before anything was read from it, for want
// of memory (its thread could not have its first read's buffer, say): a failure of the listener,
// reported as a shortage of its own (TIdCustomTCPServer).
// The same for a want of memory in the listener's own accept pass: RSOutOfMemory when the
// connection had been accepted (and so was closed unserved), RSOutOfMemoryAccepting before (the
// connections wait in the listening socket's queue).
VRN_EXCEPTION(EIdOutOfMemory, EIdException)
constexpr const char* RSOutOfMemory = "Out of memory: the connection was closed unserved";
constexpr const char* RSOutOfMemoryAccepting = "Out of memory: no connection could be accepted";

using TIdIOHandlerSocketClass = std::function<TIdIOHandlerSocket*(TComponent* AOwner)>;

// Accepts into blocking socket I/O handlers of IOHandlerSocketClass. The socket handler class
// is abstract, so a descendant (or the user) sets the class of the handlers it accepts into.
class TIdServerIOHandlerSocket : public TIdServerIOHandler {
 public:
  explicit TIdServerIOHandlerSocket(TComponent* AOwner = nullptr) : TIdServerIOHandler(AOwner) {}
  VRN_CLASSNAME(TIdServerIOHandlerSocket)

  // Polls the listening socket every 250 ms until a connection is accepted or the listener
  // stops. A failed accept is retried, but one for want of descriptors or memory raises (see
  // CheckAcceptShortage). An exception from the wait or the accept frees the client handler
  // and propagates.
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) override;

  TIdIOHandlerSocketClass IOHandlerSocketClass;
};

// The default server handler: accepts into TIdIOHandlerStack handlers.
class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
 public:
  explicit TIdServerIOHandlerStack(TComponent* AOwner = nullptr) : TIdServerIOHandlerSocket(AOwner) {}
  VRN_CLASSNAME(TIdServerIOHandlerStack)

  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;

 protected:
  void PrepareComponent() override;
};

}  // namespace vrn
