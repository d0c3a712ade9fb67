// TIdSocketDrain: the lingering close of a TCP socket whose last bytes must reach the peer (an
// HTTP/2 GOAWAY, an HTTP error reply that ends the connection). Closing a socket whose input
// holds unread bytes sends a reset instead of the orderly end, and the peer's system then drops
// whatever it had received but not yet read, so the peer, still sending, never sees why it was
// ended. A drained socket instead has its sending side shut down at once (what was sent goes
// out, then the end), and what the peer still sends is read and dropped until the peer closes,
// for at most cIdDrainTimeMs and cIdDrainBytes, before the socket is closed.
//
// One process-wide thread waits on every drained socket at once (poll), so no connection
// thread or completion-port worker is held by a peer that keeps sending. It starts with the
// first socket taken and is joined when the process ends; a socket still held then is closed
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/socket/stack.h"

namespace vrn {

// The longest a drained socket is held after the hand-over (ms), and the most bytes read from it.
constexpr uint64_t cIdDrainTimeMs = 1000;
constexpr size_t cIdDrainBytes = 16u << 20;
// Past this many sockets held, a socket is closed at once, as without draining.
constexpr size_t cIdDrainMaxSockets = 1024;

class TIdSocketDrain {
 public:
  static TIdSocketDrain& Instance();
  ~TIdSocketDrain();
  TIdSocketDrain(const TIdSocketDrain&) = delete;
  TIdSocketDrain& operator=(const TIdSocketDrain&) = delete;

  // Takes ASocket, a connected stream socket no call uses any more (its completion-port
  // operations, if any, complete as cancelled now, as on a close): its sending side is shut
  // down before this returns, and it is closed later on the drain's thread. False, with the
  // socket left to the caller, when the drain holds cIdDrainMaxSockets already or cannot run.
  bool Take(TIdStackSocketHandle ASocket);
  // Sockets held now.
  size_t Count();

 private:
  struct TEntry {
    TIdStackSocketHandle Socket;
    uint64_t Deadline;
    size_t Read;
  };

  TIdSocketDrain();
  void Run();
  // Reads what the entry's socket holds into ASink and drops it; true when the socket is done
  // (the peer's end, an error, the byte bound).
  static bool DrainSome(TEntry& AEntry, std::vector<char>& ASink);
  static void Release(TIdStackSocketHandle ASocket);

  std::mutex FLock;
  // Taken sockets not yet seen by the thread, and the count of all held.
  std::vector<TEntry> FNew;
  size_t FHeld = 0;
  bool FStop = false;
  // Wakes the thread's poll when a socket comes or the process ends.
  int FWake = -1;
  std::thread FThread;
};

}  // namespace vrn
