// What a run asks of the machine, checked before it starts: every connection of the clients
// holds an open file, a read thread and memory, and so does every connection of a server copy
// that serves them with a thread per connection; a server copy's engine holds descriptors and
// threads of its own besides. A count past what the process may hold would fail connect after
// connect (or end the process for want of memory); it is refused up front, naming the limit it
// would pass. A server whose start fails for want of open files or threads is told the same way.
#pragma once

#include <string>
#include <vector>

#include "rtl/sysutils.h"
#include "rtl/types.h"

namespace vrn {

// What a server takes besides its connections' sockets: its engine's descriptors and threads,
// as the engine itself counts them (so the numbers follow the engine and the machine's
// processors), and whether each connection has a thread of its own.
struct TvrnServerDemand {
  // "completion-port engine", "server.sys listener and pool"; empty for a server with
  // no engine of its own (a thread per connection).
  std::string Engine;
  int64_t Descriptors = 0;
  int64_t Threads = 0;
  bool ThreadPerConnection = true;
  // The threads the server makes as it starts besides its engine's: its listener and its timer
  // on the TCP servers, its timer on server.sys. Counted into what its start takes of the
  // address space (the others are within cvrnThreadReserve).
  int64_t ServerThreads = 0;
};

// What one connection costs a side: its resident memory (measured at about 72 KiB on the client
// and on the server, rounded up), and the address space of its thread's stack and its own
// (1088 KiB: what any thread of the process takes of it).
constexpr int64_t cvrnConnectionMemory = 96 * 1024;
constexpr int64_t cvrnConnectionAddressSpace = 1024 * 1024 + 64 * 1024;
// The address space the C library reserves for each heap of its own (one for each of up to eight
// threads a processor), and what the process takes before its first connection.
constexpr int64_t cvrnHeapAddressSpace = 64 * 1024 * 1024;
constexpr int64_t cvrnAddressSpaceBase = 256 * 1024 * 1024;
// Open files and threads the process has besides its connections' (console, listeners, epoll,
// pipes, certificate files; the main, timer and start/stop threads).
constexpr int64_t cvrnFileReserve = 16;
constexpr int64_t cvrnThreadReserve = 16;

// Raises EArgumentException "-i 'N': ..." when aConnections connections at once (with a server
// copy on this machine that takes aServerCopy when it is given) need more open files, threads or
// memory than the process may have. The open-file limit is raised up to its hard limit when
// that is enough.
void CheckConnectionCount(Integer aInstances, Integer aConnections, const TvrnServerDemand* aServerCopy);

// What to add to a server start's failure e when the process ran out of open files, threads or
// memory: ": <the limit, with its value, and what aServer takes of it>: <what to do>"; empty for
// any other failure. aHeld: the descriptors the process held before the start (OpenDescriptors),
// from which the open files the start needs are counted.
std::string StartLimitHint(const Exception& e, const TvrnServerDemand& aServer, const std::vector<int>& aHeld);

// What a failure says ran out, as an error number: EMFILE (open files: an OS error, the socket
// error 10024, the listener's ERROR_TOO_MANY_OPEN_FILES, within e or the failure under it),
// EAGAIN (a thread), ENOMEM (memory: the socket error 10055 too, a failed allocation, a
// connection closed unserved for it); 0 for anything else.
int ShortageError(const Exception& e);

// A shortage met while serving, in words: what ran out with the limit that bit ("out of open
// files (open-file limit 40)"), and what to do ("raise the limit (ulimit -Hn)"). aError as
// ShortageError gives it; an open-file shortage is the system's when its table is full.
struct TvrnShortageWords {
  std::string Cause;
  std::string Remedy;
};
TvrnShortageWords ShortageWords(int aError);

// The heaps the C library makes at most (eight a processor), and the address space a process
// with aThreads threads of its own (besides the main ones) takes at most: what it takes before
// them, each thread's stack, a heap for each while there are fewer, and aBesides.
int64_t HeapsAtMost();
int64_t AddressSpace(int64_t aThreads, int64_t aBesides);

// The descriptors the process holds now, in order.
std::vector<int> OpenDescriptors();

// The most connections at once CheckConnectionCount lets through now (the same run, with as
// many instances as connections), and in aRefusal what it says of one more, without its
// "-i 'N': " lead; the largest Integer, and aRefusal empty, when no limit binds below it.
Integer LargestConnectionCount(const TvrnServerDemand* aServerCopy, std::string& aRefusal);

}  // namespace vrn
