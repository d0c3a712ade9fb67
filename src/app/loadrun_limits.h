// What a run asks of the machine, checked before it starts: every connection of the clients
// holds an open file, a read thread and memory, and so does every connection of a server copy
// that serves them with a thread per connection. A count past what the process may hold would
// fail connect after connect (or end the process for want of memory); it is refused up front,
// naming the limit it would pass.
#pragma once

#include <string>

#include "rtl/types.h"

namespace vrn {

// What one connection costs a side: its resident memory (measured at about 72 KiB on the client
// and on the server, rounded up), and the address space of its thread's stack and its own.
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
// copy on this machine when aServerCopy, one thread per connection unless aCopyOnCompletionPort)
// need more open files, threads or memory than the process may have. The open-file limit is
// raised up to its hard limit when that is enough.
void CheckConnectionCount(Integer aInstances, Integer aConnections, bool aServerCopy, bool aCopyOnCompletionPort);

// The most connections at once CheckConnectionCount lets through now (the same run, with as
// many instances as connections), and in aRefusal what it says of one more, without its
// "-i 'N': " lead; the largest Integer, and aRefusal empty, when no limit binds below it.
Integer LargestConnectionCount(bool aServerCopy, bool aCopyOnCompletionPort, std::string& aRefusal);

}  // namespace vrn
