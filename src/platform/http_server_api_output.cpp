// The HTTP listener's output of a connection: what waits for the socket, its sending (by the
// caller's thread at once, the rest by whichever thread serves the connection's readiness), the
// bound over which the connection reads nothing more, the output bound that ends it, and the
// stall that ends a connection whose peer stopped reading (see
// platform/http_server_api_internal.h for the objects and the lock order).
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "platform/http_server_api_internal.h"
#include "rtl/sysutils.h"

namespace vrn::httpapi {

namespace {

// The most output queued for a peer before its connection stops reading (its sender never
// waits: a pool thread serves every connection).
constexpr size_t cMaxQueuedOutput = 1 << 20;

// The TCP servers' write time-out by default.
std::atomic<uint32_t> gWriteTimeOutMs{30000};

// Connections over the output bound now (a test seam shows it).
std::atomic<int> gFullConnections{0};

}  // namespace

void SetFull(TConn& c, bool AFull) {
  if (AFull == (c.FullSince != 0)) return;
  c.FullSince = AFull ? GetTickCount64() : 0;
  gFullConnections.fetch_add(AFull ? 1 : -1, std::memory_order_relaxed);
}

namespace {

// After the output changed: when it ends the connection unless it moves.
void UpdateStall(TConn& c) {
  if (c.Out.empty()) {
    SetFull(c, false);
    c.StallAt.store(0);
    return;
  }
  SetFull(c, c.OutBytes > cMaxQueuedOutput);
  uint64_t at = c.LastProgress + uint64_t(c.Limits.IdleConnection) * 1000;
  if (c.FullSince != 0) at = std::min(at, c.FullSince + gWriteTimeOutMs.load(std::memory_order_relaxed));
  c.StallAt.store(at);
}

}  // namespace

void QueueWire(TConn& c, std::string&& AWire, TPackets& VPackets) {
  if (AWire.empty()) return;
  if (c.Out.empty()) c.LastProgress = GetTickCount64();
  c.OutBytes += AWire.size();
  TOutChunk chunk;
  chunk.Data = std::move(AWire);
  c.Out.push_back(std::move(chunk));
  UpdateStall(c);
  FlushOut(c, VPackets);
}

void FlushOut(TConn& c, TPackets& VPackets) {
  while (!c.Out.empty() && c.State != csClosed) {
    iovec iov[16];
    int count = 0;
    for (auto it = c.Out.begin(); it != c.Out.end() && count < 16; ++it, ++count) {
      iov[count].iov_base = it->Data.data() + it->Pos;
      iov[count].iov_len = it->Data.size() - it->Pos;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(c.Fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN)) return;
    if (n < 0) {
      EndConn(c, false, VPackets);
      return;
    }
    auto left = static_cast<size_t>(n);
    c.OutBytes -= left;
    while (left > 0) {
      TOutChunk& front = c.Out.front();
      const size_t take = std::min(left, front.Data.size() - front.Pos);
      front.Pos += take;
      left -= take;
      if (front.Pos == front.Data.size()) {
        if (front.Overlapped) VPackets.push_back(TPacketOut{front.Port, front.Key, front.Overlapped, front.Bytes, 0});
        c.Out.pop_front();
      }
    }
    c.LastProgress = GetTickCount64();
    UpdateStall(c);
  }
  if (c.Out.empty()) {
    if (c.CloseAfterFlush && c.State != csClosed && c.State != csDraining) {
      c.CloseAfterFlush = false;
      StartDrain(c);
    }
  }
}

uint32_t SendBytes(TConn& c, std::string_view AHead, uint16_t AChunkCount, const HTTP_DATA_CHUNK* AChunks,
                   const TCompletionTarget& ATarget, TPackets& VPackets) {
  if (c.Ended || c.State == csClosed || c.State == csDraining) return ERROR_CONNECTION_INVALID;
  size_t total = AHead.size();
  for (uint16_t i = 0; i < AChunkCount; ++i) total += AChunks[i].FromMemory.BufferLength;
  std::string wire;
  iovec iov[17];
  int count = 0;
  if (c.Tls) {
    std::string plain;
    plain.reserve(total);
    plain.append(AHead);
    for (uint16_t i = 0; i < AChunkCount; ++i)
      plain.append(static_cast<const char*>(AChunks[i].FromMemory.pBuffer), AChunks[i].FromMemory.BufferLength);
    if (!c.Tls->Send(plain.data(), plain.size(), wire)) {
      EndConn(c, false, VPackets);
      return ERROR_CONNECTION_INVALID;
    }
    iov[count++] = iovec{wire.data(), wire.size()};
  } else {
    if (!AHead.empty()) iov[count++] = iovec{const_cast<char*>(AHead.data()), AHead.size()};
    if (AChunkCount > 16) {
      // Many pieces: one buffer (rare; the server sends one chunk at a time).
      for (uint16_t i = 0; i < AChunkCount; ++i)
        wire.append(static_cast<const char*>(AChunks[i].FromMemory.pBuffer), AChunks[i].FromMemory.BufferLength);
      iov[count++] = iovec{wire.data(), wire.size()};
    } else {
      for (uint16_t i = 0; i < AChunkCount; ++i)
        if (AChunks[i].FromMemory.BufferLength > 0)
          iov[count++] = iovec{AChunks[i].FromMemory.pBuffer, AChunks[i].FromMemory.BufferLength};
    }
  }
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += iov[i].iov_len;
  size_t sent = 0;
  if (c.Out.empty() && bytes > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do n = ::sendmsg(c.Fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
      EndConn(c, false, VPackets);
      return ERROR_CONNECTION_INVALID;
    }
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent > 0) c.LastProgress = GetTickCount64();
  }
  c.SentBytes += total;
  if (sent == bytes) {
    if (ATarget.Overlapped)
      VPackets.push_back(TPacketOut{ATarget.Port, ATarget.Key, ATarget.Overlapped, static_cast<uint32_t>(total), 0});
    return NO_ERROR;
  }
  if (c.OutBytes > 0 && c.OutBytes + (bytes - sent) > c.MaxOutput) {
    // Past the bound: the peer does not take what it is sent, so nothing more is kept for it.
    // It goes with a reset, as one that stays behind for the write time-out does. (A single
    // send larger than the bound, with nothing before it, still goes out whole.)
    const linger abort{1, 0};
    ::setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    EndConn(c, false, VPackets);
    return ERROR_NOT_ENOUGH_QUOTA;
  }
  // What the socket did not take waits, in order, behind what waits already.
  TOutChunk chunk;
  chunk.Data.reserve(bytes - sent);
  size_t skip = sent;
  for (int i = 0; i < count; ++i) {
    const size_t len = iov[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    chunk.Data.append(static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
    skip = 0;
  }
  chunk.Overlapped = ATarget.Overlapped;
  chunk.Port = ATarget.Port;
  chunk.Key = ATarget.Key;
  chunk.Bytes = static_cast<uint32_t>(total);
  if (c.Out.empty()) c.LastProgress = GetTickCount64();
  c.OutBytes += chunk.Data.size();
  c.Out.push_back(std::move(chunk));
  UpdateStall(c);
  return NO_ERROR;
}

bool OutputFull(const TConn& c) { return c.OutBytes > cMaxQueuedOutput; }

uint32_t WriteTimeOutMs() { return gWriteTimeOutMs.load(std::memory_order_relaxed); }

}  // namespace vrn::httpapi

namespace vrn {

uint32_t SetHttpApiWriteTimeOut(uint32_t AMs) { return httpapi::gWriteTimeOutMs.exchange(AMs); }

int HttpApiFullConnectionCount() { return httpapi::gFullConnections.load(); }

}  // namespace vrn
