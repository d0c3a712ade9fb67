// TIdComponent: the root of every network component (I/O handlers, intercepts, proxies,
// connections, servers). It holds a usage reference on the process-wide socket stack for its
// whole life and reports status texts and read/write progress ("work") through its events.
// Created with Make<T>(owner); freed by its owner or with Free().
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "transport/core/base_component.h"

namespace vrn {

enum TWorkMode : uint8_t { wmRead, wmWrite };
enum TIdStatus : uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

using TIdStatusEvent = std::function<void(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, Int64 AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, Int64 AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

constexpr const char* RSStatusResolving = "Resolving hostname %s.";
constexpr const char* RSStatusConnecting = "Connecting to %s.";
constexpr const char* RSStatusConnected = "Connected.";
constexpr const char* RSStatusDisconnecting = "Disconnecting.";
constexpr const char* RSStatusDisconnected = "Disconnected.";
constexpr const char* RSStatusText = "%s";

class TIdComponent : public TIdBaseComponent {
 public:
  explicit TIdComponent(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdComponent() override;
  VRN_CLASSNAME(TIdComponent)

  // Nested per mode: only the outermost BeginWork fires OnWorkBegin (with ASize as the
  // maximum), DoWork adds to the count while a level is open, and the matching EndWork fires
  // OnWorkEnd. With a WorkTarget all three are passed on to it.
  virtual void BeginWork(TWorkMode AWorkMode, Int64 ASize = 0);
  virtual void DoWork(TWorkMode AWorkMode, Int64 ACount);
  virtual void EndWork(TWorkMode AWorkMode);

  TIdComponent* WorkTarget() const { return FWorkTarget; }
  // Whether a BeginWork of the mode is open (here or at the WorkTarget), so DoWork would count.
  // Inline: every send and every message taken asks it.
  bool WorkCounted(TWorkMode AWorkMode) const {
    return FWorkTarget ? FWorkTarget->WorkCounted(AWorkMode) : FWorkInfos[AWorkMode].Level >= 1;
  }
  // The target is not owned; one that is destroyed is forgotten.
  void SetWorkTarget(TIdComponent* AValue);

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 protected:
  // Takes the stack reference (creating the stack for the first user).
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Fires OnStatus with the status's text; the first form fills %s with an empty text.
  void ReportStatus(TIdStatus AStatus);
  void ReportStatus(TIdStatus AStatus, std::initializer_list<TVarRec> AArgs);

 private:
  struct TWorkInfo {
    Int64 Count = 0;
    Int64 CountMax = 0;
    Integer Level = 0;
  };
  TWorkInfo FWorkInfos[2];
  TIdComponent* FWorkTarget = nullptr;
  bool FHasStackUsage = false;
};

}  // namespace vrn
