/*
 * Turns the calls a connection makes on its intercept into text lines and appends them to a file.
 * A block goes from Receive or Send through DataText to LogIncomingData or LogOutgoingData, which
 * build the whole line, its line end included, before one single write call. The locks of the
 * shared logs rely on that: they guard one write each, so a line built in pieces could be split by
 * another thread. A per-connection file follows the Active switch through Open and Close, while
 * the server log opens its file under its lock when the first line arrives.
 */
#include "transport/tcp/traffic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "rtl/datetime.h"
#include "rtl/system.h"
#include "transport/tcp/tcp_connection.h"

namespace vrn {

namespace {
constexpr const char* LogLineEnd = "\r\n";

// With LogTime off the stamp is empty but the colon stays, so a received "abc" gives "Recv : abc"
// and CR LF.
std::string DataLine(const char* APrefix, const std::string& ATimeStamp, const std::string& AData) {
  return APrefix + ATimeStamp + ": " + AData + LogLineEnd;
}

std::string StatusLine(const std::string& AText) { return RSLogStat + AText + LogLineEnd; }

void AppendText(TStream* AStream, const std::string& AText) {
  // The text is written as its bytes: data text holds the received bytes one for one.
  if (!AText.empty()) AStream->WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}
}  // namespace

TIdAppendFileStream* OpenLogFileStream(const std::string& AFile) {
  // Created here with the owner's rights only; the append stream then finds it in place.
  int fd = ::open(AFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // A failed open is passed over here, which leaves it to the append stream to raise the error.
  // The mode counts only for a file this call creates; an existing log keeps the permissions it
  // has.
  if (fd >= 0) ::close(fd);
  return new TIdAppendFileStream(AFile);
}

// ---------------------------------------------------------------------------------------------
// TIdLogBase
// ---------------------------------------------------------------------------------------------

void TIdLogBase::PrepareComponent() {
  TIdConnectionIntercept::PrepareComponent();
  FActive.store(false);
  FLogTime = true;
  FReplaceCRLF = true;
}

void TIdLogBase::BeforeDestruction() {
  SetActive(false);
  TIdConnectionIntercept::BeforeDestruction();
}

// In design mode and while loading, only the flag is recorded and neither Open nor Close runs.
void TIdLogBase::AssignActive(bool AValue) {
  if (InDesignMode() || InLoadingState()) {
    FActive.store(AValue);
    return;
  }
  if (AValue == FActive.load()) return;
  // Open runs before the flag is stored, so when it raises, for instance because the file cannot
  // be created, the log stays inactive.
  if (AValue) Open();
  else Close();
  FActive.store(AValue);
}

std::string TIdLogBase::TimeStamp() const { return FLogTime ? DateTimeToStr(Now()) : std::string(); }

std::string TIdLogBase::DataText(const TIdBytes& ABytes) const {
  std::string text(ABytes.begin(), ABytes.end());
  if (!FReplaceCRLF) return text;
  // The pair has to go first: replacing single CRs before it would show "a" CR LF "b" as
  // "a<CR><LF>b" instead of "a<EOL>b".
  text = StringReplace(text, EOL, RSLogEOL, {rfReplaceAll});
  text = StringReplace(text, CR, RSLogCR, {rfReplaceAll});
  return StringReplace(text, LF, RSLogLF, {rfReplaceAll});
}

void TIdLogBase::Connect(TComponent* AConnection) {
  TIdConnectionIntercept::Connect(AConnection);
  FConnectLogged.store(true);
  if (Active()) LogStatusText(RSLogConnected);
}

void TIdLogBase::Disconnect() {
  // The exchange stands first so that the mark is taken even while the log is inactive; a repeated
  // Disconnect after reactivation then writes nothing.
  if (FConnectLogged.exchange(false) && Active()) LogStatusText(RSLogDisconnected);
  TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(TIdBytes& VBuffer) {
  TIdConnectionIntercept::Receive(VBuffer);
  if (Active()) LogIncomingData(TimeStamp(), DataText(VBuffer));
}

void TIdLogBase::Send(TIdBytes& VBuffer) {
  if (Active()) LogOutgoingData(TimeStamp(), DataText(VBuffer));
  TIdConnectionIntercept::Send(VBuffer);
}

// ---------------------------------------------------------------------------------------------
// TIdLogFile
// ---------------------------------------------------------------------------------------------

TIdLogFile::~TIdLogFile() = default;

void TIdLogFile::SetFilename(const std::string& AValue) {
  // The test is on the open stream, not on Active, so a log that is active without a file, as in
  // design mode, can still be renamed.
  if (FFileStream) throw EIdException(RSLogFileAlreadyOpen);
  FFilename = AValue;
}

void TIdLogFile::Open() {
  if (!InDesignMode()) FFileStream.reset(OpenLogFileStream(FFilename));
}

void TIdLogFile::Close() { FFileStream.reset(); }

void TIdLogFile::WriteLogText(const std::string& AText) {
  if (FFileStream) AppendText(FFileStream.get(), AText);
}

void TIdLogFile::LogStatusText(const std::string& AText) { WriteLogText(StatusLine(AText)); }

void TIdLogFile::LogIncomingData(const std::string& ATimeStamp, const std::string& AData) {
  WriteLogText(DataLine(RSLogRecv, ATimeStamp, AData));
}

void TIdLogFile::LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) {
  WriteLogText(DataLine(RSLogSent, ATimeStamp, AData));
}

void TIdLogFile::LogFormatted(const std::string& AFormat, std::initializer_list<TVarRec> AArgs) {
  // Activation may create the file and can raise, in which case nothing is written. Filename must
  // therefore be set before the first call.
  if (!Active()) SetActive(true);
  std::string text = Format(AFormat, AArgs);
  // Only the formatted text is converted. The line end is added afterwards, so it stays a real CR
  // LF.
  if (ReplaceCRLF()) text = DataText(TIdBytes(text.begin(), text.end()));
  WriteLogText((LogTime() ? TimeStamp() + " " : std::string()) + text + LogLineEnd);
}

// ---------------------------------------------------------------------------------------------
// TvrnIdLogFileBase
// ---------------------------------------------------------------------------------------------

void TvrnIdLogFileBase::WriteLogText(const std::string& AText) {
  // Status, data, formatted and decoded lines all end in this override, so one lock here covers
  // them all.
  std::lock_guard<TIdCriticalSection> guard(FLock);
  TIdLogFile::WriteLogText(AText);
}

// Goes through the virtual LogOutgoingData, so a subclass that overrides it sees these texts too.
// Active is not checked; without an open file the line is dropped in WriteLogText.
void TvrnIdLogFileBase::LogSendString(const std::string& aText) { LogOutgoingData(DateTimeToStr(Now()), aText); }

void TvrnIdLogFileBase::LogRecvString(const std::string& aText) { LogIncomingData(DateTimeToStr(Now()), aText); }

// Writes the line directly instead of through LogOutgoingData, so an override of that method does
// not see decoded texts.
void TvrnIdLogFileBase::LogSendDecodedString(const std::string& aText) {
  WriteLogText(DataLine(RSLogSent, DateTimeToStr(Now()), aText));
}

void TvrnIdLogFileBase::LogRecvDecodedString(const std::string& aText) {
  WriteLogText(DataLine(RSLogRecv, DateTimeToStr(Now()), aText));
}

// ---------------------------------------------------------------------------------------------
// Server logs
// ---------------------------------------------------------------------------------------------

TIdConnectionIntercept* TIdServerInterceptLogBase::Accept(TComponent* AConnection) {
  (void)AConnection;
  // Held by an owning pointer until release, so an exception in one of the setters frees the
  // intercept.
  TOwned<TIdServerInterceptLogFileConnection> intercept(Make<TIdServerInterceptLogFileConnection>(nullptr));
  intercept->SetServerInterceptLog(this);
  // The two settings are copied, so a later change on the server log reaches only connections
  // accepted after it.
  intercept->SetLogTime(FLogTime);
  intercept->SetReplaceCRLF(FReplaceCRLF);
  intercept->SetActive(true);
  return intercept.release();
}

void TIdServerInterceptLogBase::LogWriteString(const std::string& AText) {
  if (AText.empty()) return;
  std::lock_guard<TIdCriticalSection> guard(FLock);
  if (!FHasInit) {
    Init();
    // Set only after Init returns: when opening the file raises, the next line tries again.
    FHasInit = true;
  }
  DoLogWriteString(AText);
}

TIdServerInterceptLogFile::~TIdServerInterceptLogFile() = default;

void TIdServerInterceptLogFile::Init() {
  TIdServerInterceptLogBase::Init();
  if (InDesignMode()) return;
  // A program at /opt/app/server logs to /opt/app/server.log. The name is settled once, at the
  // first line; changing Filename after that does not move the log.
  if (FFilename.empty()) FFilename = ChangeFileExt(ParamStr(0), ".log");
  FFileStream.reset(OpenLogFileStream(FFilename));
}

void TIdServerInterceptLogFile::DoLogWriteString(const std::string& AText) {
  if (FFileStream) AppendText(FFileStream.get(), AText);
}

// Looked up anew for each line, and each step may yield null, in which case the placeholder
// address is used.
std::string TIdServerInterceptLogFileConnection::PeerAddressText() {
  if (auto* connection = dynamic_cast<TIdTCPConnection*>(Connection()))
    if (TIdIOHandlerSocket* socket = connection->Socket())
      if (TIdSocketHandle* binding = socket->Binding())
        return binding->PeerIP() + ":" + IntToStr(binding->PeerPort());
  return RSLogNoPeer;
}

void TIdServerInterceptLogFileConnection::WriteLine(const std::string& ALine) {
  if (FServerInterceptLog) FServerInterceptLog->LogWriteString(PeerAddressText() + " " + ALine);
}

void TIdServerInterceptLogFileConnection::LogStatusText(const std::string& AText) { WriteLine(StatusLine(AText)); }

void TIdServerInterceptLogFileConnection::LogIncomingData(const std::string& ATimeStamp, const std::string& AData) {
  WriteLine(DataLine(RSLogRecv, ATimeStamp, AData));
}

void TIdServerInterceptLogFileConnection::LogOutgoingData(const std::string& ATimeStamp, const std::string& AData) {
  WriteLine(DataLine(RSLogSent, ATimeStamp, AData));
}

}  // namespace vrn
