// An in-memory transport for the framing layer: a byte pipe per direction and a connection that
// implements the seven transport primitives and the binding's operations over two pipes.
// Used by the frame tests, the frame reader's fuzz target and the frame benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/ws_connection_net.h"
#include "transport/core/exceptions.h"

namespace vrn::test {

// One direction of a connection: bytes written at one end are read at the other, in order.
// Safe for one writer and one reader at a time (and Clear from anywhere).
class TMemoryPipe {
 public:
  void Write(const uint8_t* aData, size_t aSize) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FClosed) throw EIdNotConnected("Not Connected.");
      FData.insert(FData.end(), aData, aData + aSize);
    }
    FCond.notify_all();
  }
  void Write(const TIdBytes& aBytes) { Write(aBytes.data(), aBytes.size()); }
  size_t Available() {
    std::lock_guard<std::mutex> g(FLock);
    return FData.size() - FHead;
  }
  // Appends up to aMax bytes (all when negative) to aOut; returns how many.
  size_t Read(TIdBytes& aOut, Int64 aMax) {
    std::lock_guard<std::mutex> g(FLock);
    size_t n = FData.size() - FHead;
    if (aMax >= 0) n = std::min<size_t>(n, static_cast<size_t>(aMax));
    aOut.insert(aOut.end(), FData.begin() + static_cast<std::ptrdiff_t>(FHead),
                FData.begin() + static_cast<std::ptrdiff_t>(FHead + n));
    FHead += n;
    if (FHead == FData.size()) {
      FData.clear();
      FHead = 0;
    } else if (FHead > (1u << 20) && FHead > FData.size() / 2) {
      FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FHead));
      FHead = 0;
    }
    return n;
  }
  // Appends the bytes aMeasure finds at the head (see TvrnMeasureInput) to aOut; how many.
  size_t ReadMeasured(TIdBytes& aOut, TvrnMeasureInput aMeasure) {
    std::lock_guard<std::mutex> g(FLock);
    const size_t available = FData.size() - FHead;
    if (available == 0) return 0;
    const Integer n = aMeasure(FData.data() + FHead, static_cast<Integer>(std::min<size_t>(available, INT32_MAX)));
    if (n <= 0) return 0;
    aOut.insert(aOut.end(), FData.begin() + static_cast<std::ptrdiff_t>(FHead),
                FData.begin() + static_cast<std::ptrdiff_t>(FHead + static_cast<size_t>(n)));
    FHead += static_cast<size_t>(n);
    if (FHead == FData.size()) {
      FData.clear();
      FHead = 0;
    }
    return static_cast<size_t>(n);
  }
  // Copies up to aMax bytes from the head to aOut without taking them; how many.
  size_t Peek(TIdBytes& aOut, size_t aMax) {
    std::lock_guard<std::mutex> g(FLock);
    const size_t n = std::min(FData.size() - FHead, aMax);
    aOut.assign(FData.begin() + static_cast<std::ptrdiff_t>(FHead),
                FData.begin() + static_cast<std::ptrdiff_t>(FHead + n));
    return n;
  }
  TIdBytes TakeAll() {
    TIdBytes out;
    Read(out, -1);
    return out;
  }
  // Waits up to aMs for bytes or the close; true when bytes are there.
  bool WaitForData(int aMs) {
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait_for(lock, std::chrono::milliseconds(aMs), [this] { return FData.size() > FHead || FClosed; });
    return FData.size() > FHead;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(FLock);
    FData.clear();
    FHead = 0;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FClosed = true;
    }
    FCond.notify_all();
  }
  bool Closed() {
    std::lock_guard<std::mutex> g(FLock);
    return FClosed;
  }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  TIdBytes FData;
  size_t FHead = 0;
  bool FClosed = false;
};

// A connection over two pipes. Open() stands for a completed handshake: a server connection
// reads masked frames and sends unmasked ones, a client the other way round.
class TMemoryConnection : public TvrnWSConnection_Base_Net {
 public:
  TMemoryConnection()
      : FIn(std::make_shared<TMemoryPipe>()), FOut(std::make_shared<TMemoryPipe>()) {}
  VRN_CLASSNAME(TMemoryConnection)

  void Bind(std::shared_ptr<TMemoryPipe> aIn, std::shared_ptr<TMemoryPipe> aOut) {
    FIn = std::move(aIn);
    FOut = std::move(aOut);
  }
  void Open(bool aServer, TwsTransport aTransport = trpRFC6455) {
    FServer = aServer;
    Masked = !aServer;
    SetTransport(aTransport);
    Extensions()->SetMode(aServer ? appServer : appClient);
    SetEnabled(true);
  }
  void SetEnabledForTest(bool aValue) { SetEnabled(aValue); }
  TMemoryPipe& In() { return *FIn; }
  TMemoryPipe& Out() { return *FOut; }
  bool Server() const { return FServer; }
  std::atomic<int> DisconnectPeerCalls{0};

  // The read loop: handshake until Enabled, then reader steps while input is buffered and they
  // take some of it (the rest of a frame comes with the next call).
  void DoRead(bool aMaskRequired) override {
    if (!Enabled()) {
      DoHandshake();
      ResetHixie76Reader();
      return;
    }
    while (IsBound() && BytesAvailable() > 0 && !Disconnected() && !MustDisconnect())
      if (!DoReadStep(aMaskRequired)) break;
  }
  // Reads what is buffered, as a server (masks required) or a client.
  void Pump() { DoRead(FServer); }

  // Runs the read loop on a thread of its own until the connection or the pipe closes.
  void StartReader() {
    FReader = std::thread([this] {
      try {
        while (!Disconnected()) {
          if (!FIn->WaitForData(20)) {
            if (FIn->Closed()) break;
            continue;
          }
          Pump();
        }
      } catch (...) {
        std::lock_guard<std::mutex> g(FErrorLock);
        FReaderError = std::current_exception();
      }
    });
  }
  void JoinReader() {
    if (FReader.joinable()) FReader.join();
  }
  std::exception_ptr ReaderError() {
    std::lock_guard<std::mutex> g(FErrorLock);
    return FReaderError;
  }
  ~TMemoryConnection() override {
    FIn->Close();
    JoinReader();
  }

  std::string URL() override { return "/test"; }
  bool Active() override { return !FOut->Closed(); }
  bool IsBound() override { return true; }
  void DisconnectPeer() override {
    ++DisconnectPeerCalls;
    SetDisconnected(true);
    FWriteBuffer.clear();
    FIn->Clear();
    FOut->Close();
    FIn->Close();
  }
  void ClearInputBuffer() override { FIn->Clear(); }
  void DoHandshake() override { SetEnabled(true); }

  Integer BytesAvailable() override { return static_cast<Integer>(std::min<size_t>(FIn->Available(), INT32_MAX)); }
  void ReadBytes(TIdBytes& aBuffer, Integer aCount) override {
    size_t n = FIn->Read(aBuffer, aCount);
    if (n > 0) ++Reads;
    AddRecBytes(static_cast<Int64>(n));
  }
  Integer ReadMeasured(TIdBytes& aBuffer, TvrnMeasureInput aMeasure) override {
    if (!InPlaceReads) return 0;
    auto n = static_cast<Integer>(FIn->ReadMeasured(aBuffer, aMeasure));
    if (n > 0) ++Reads;
    AddRecBytes(n);
    return n;
  }
  // The pipe's head as the reader's view in place: a copy (the writer may grow the pipe
  // meanwhile), as long as the largest frame the reader takes so.
  const Byte* InputInPlace(Integer& aSize) override {
    aSize = 0;
    if (!InPlaceReads || FIn->Peek(FInPlace, 65536 + 8) == 0) return nullptr;
    aSize = static_cast<Integer>(FInPlace.size());
    return FInPlace.data();
  }
  void TakeInPlace(Integer aCount) override {
    TIdBytes taken;
    ReadBytes(taken, aCount);
  }
  // Reads of the transport that took bytes.
  std::atomic<int> Reads{0};
  // Off: the reader never sees the input in place and takes every frame part by part.
  bool InPlaceReads = true;
  void WriteBytes(const TIdBytes& aBytes) override {
    if (FBuffering) FWriteBuffer.insert(FWriteBuffer.end(), aBytes.begin(), aBytes.end());
    else FOut->Write(aBytes);
    AddSendBytes(static_cast<Int64>(aBytes.size()));
  }
  void WriteLine(const std::string& aText) override {
    std::string line = aText + "\r\n";
    WriteBytes(TIdBytes(line.begin(), line.end()));
  }
  void BeginWrite() override {
    FBuffering = true;
    FWriteBuffer.clear();
  }
  void FlushWrite() override {
    TIdBytes out;
    out.swap(FWriteBuffer);
    FOut->Write(out);
  }
  void EndWrite() override {
    FBuffering = false;
    FWriteBuffer.clear();
  }

 private:
  std::shared_ptr<TMemoryPipe> FIn;
  std::shared_ptr<TMemoryPipe> FOut;
  bool FServer = true;
  bool FBuffering = false;
  TIdBytes FWriteBuffer;
  TIdBytes FInPlace;
  std::thread FReader;
  std::mutex FErrorLock;
  std::exception_ptr FReaderError;
};

// Two connections joined back to back: what one writes, the other reads.
struct TMemoryLink {
  TMemoryLink() {
    auto toServer = std::make_shared<TMemoryPipe>();
    auto toClient = std::make_shared<TMemoryPipe>();
    Server = MakeShared<TMemoryConnection>();
    Client = MakeShared<TMemoryConnection>();
    Server->Bind(toServer, toClient);
    Client->Bind(toClient, toServer);
    Server->Open(true);
    Client->Open(false);
  }
  // Negotiates permessage-deflate (or deflate-frame) between the two, as their handshake would.
  void NegotiateCompression(bool aPerMessage = true) {
    for (TMemoryConnection* c : {Server.get(), Client.get()}) {
      if (aPerMessage) c->Extensions()->PerMessage_Deflate()->SetEnabled(true);
      else c->Extensions()->DeflateFrame()->SetEnabled(true);
    }
    Server->Extensions()->DecodeExtensions(HeaderValue(*Client));
    Client->Extensions()->DecodeExtensions(HeaderValue(*Server));
  }
  static std::string HeaderValue(TMemoryConnection& aConnection) {
    TStringList lines;
    aConnection.Extensions()->WriteHeader(&lines);
    return lines.Count() ? Copy(lines[0], Pos(":", lines[0]) + 2) : std::string();
  }

  std::shared_ptr<TMemoryConnection> Server;
  std::shared_ptr<TMemoryConnection> Client;
};

}  // namespace vrn::test
