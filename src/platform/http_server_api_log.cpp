// The HTTP listener's request log: W3C extended format, one file per day, credentials blanked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/http_server_api_internal.h"
#include "rtl/sysutils.h"

namespace vrn::httpapi {

namespace {

// The W3C names of the fields, bit i of the field set first.
constexpr const char* kFieldNames[22] = {
    "date",      "time",      "c-ip",      "cs-username",     "s-sitename",   "s-computername", "s-ip",      "cs-method",
    "cs-uri-stem", "cs-uri-query", "sc-status", "sc-win32-status", "sc-bytes", "cs-bytes",       "time-taken", "s-port",
    "cs(User-Agent)", "cs(Cookie)", "cs(Referer)", "cs-version", "cs-host", "sc-substatus"};

// A value as one word of the line: "-" when empty, blanks and control bytes as "+".
std::string Word(std::string_view AValue) {
  if (AValue.empty()) return "-";
  std::string w(AValue);
  // A blank inside a value would read as the start of the next column, and a line break as a new
  // entry. The cast keeps UTF-8 bytes from 0x80 up from counting as negative, so they pass
  // unchanged.
  for (char& c : w)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) c = '+';
  return w;
}

// Matches anywhere in the name and in any case, so "UserPassword" and "access_token" count; "code"
// must be the whole name, which leaves "postcode" readable.
bool IsSecretName(std::string_view AName) {
  const std::string name = LowerCase(AName);
  return name.find("pass") != std::string::npos || name.find("pwd") != std::string::npos ||
         name.find("secret") != std::string::npos || name.find("token") != std::string::npos || name == "code";
}

std::string ComputerName() {
  // Zero-filled and offered one byte short, so a cut name still ends in a null. On failure the
  // column shows "-" through Word.
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// Splits at each slash, blanks parts by position and joins them again. A leading slash gives an
// empty first part, so an untouched path comes back exactly as it was.
std::string RedactedPath(std::string_view APath) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = APath.find('/', start);
    parts.emplace_back(APath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The bounds check lets the tests below look past the last part: a short path simply does not
  // match.
  auto at = [&](size_t i, std::string_view AName) { return i < parts.size() && SameText(parts[i], AName); };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!at(i, "vrn")) continue;
    // /vrn/auth/url/<user>/<password> and /vrn/req/auth/session/<user>/<password>: the password;
    // /vrn/auth/session/<id>: the id, which logs in once.
    size_t secret = 0;
    // For "/vrn/auth/url/bob/pw" the parts are "", "vrn", "auth", "url", "bob", "pw": i is 1, so
    // part 5 is blanked. Zero can mean "none" because a match gives at least 3.
    if (at(i + 1, "auth") && at(i + 2, "url")) secret = i + 4;
    else if (at(i + 1, "req") && at(i + 2, "auth") && at(i + 3, "session")) secret = i + 5;
    else if (at(i + 1, "auth") && at(i + 2, "session")) secret = i + 3;
    if (secret != 0 && secret < parts.size() && !parts[secret].empty()) parts[secret] = "***";
  }
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return result;
}

// Keeps names and order: "user=bob&Password=x&a" becomes "user=bob&Password=***&a". The pair is
// cut at its first '=', so a value that holds another one is blanked whole.
std::string RedactedQuery(std::string_view AQuery) {
  std::string result;
  size_t start = 0;
  for (;;) {
    const size_t amp = AQuery.find('&', start);
    std::string_view pair = AQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsSecretName(pair.substr(0, eq))) {
      result.append(pair.substr(0, eq + 1));
      result += "***";
    } else {
      result.append(pair);
    }
    if (amp == std::string_view::npos) break;
    result += '&';
    start = amp + 1;
  }
  return result;
}

// Unlike a query's, a cookie's value is blanked whatever its name: "a=1; b=2" becomes "a=***;
// b=***".
std::string RedactedCookie(std::string_view ACookie) {
  std::string result;
  size_t start = 0;
  for (;;) {
    const size_t semi = ACookie.find(';', start);
    std::string_view pair = ACookie.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    const size_t eq = pair.find('=');
    result.append(eq == std::string_view::npos ? pair : pair.substr(0, eq + 1));
    if (eq != std::string_view::npos) result += "***";
    if (semi == std::string_view::npos) break;
    result += ';';
    start = semi + 1;
  }
  return result;
}

// The mask keeps the 22 bits that have a field name. No file is opened until the first Write.
TLogWriter::TLogWriter(std::string ADirectory, std::string ASoftware, uint32_t AFields, bool ALocalTime)
    : FDirectory(std::move(ADirectory)), FSoftware(std::move(ASoftware)), FFields(AFields & 0x3FFFFF),
      FLocalTime(ALocalTime) {}

TLogWriter::~TLogWriter() {
  if (FFd >= 0) ::close(FFd);
}

void TLogWriter::Write(const TEntry& AEntry) {
  const time_t now = ::time(nullptr);
  tm utc{};
  ::gmtime_r(&now, &utc);
  // Local time picks only the file; the date and time columns stay UTC. At UTC+2, a request at
  // 23:30 UTC on 5 March 2024 goes to u_ex240306.log dated 2024-03-05.
  tm roll = utc;
  if (FLocalTime) ::localtime_r(&now, &roll);
  char day[48], date[48], clock[48];
  std::snprintf(day, sizeof day, "%02d%02d%02d", roll.tm_year % 100, roll.tm_mon + 1, roll.tm_mday);
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);

  // Must keep the order of kFieldNames: bit i selects both the name in the header and the value
  // here.
  const std::string values[22] = {date,
                                  clock,
                                  AEntry.ClientIp,
                                  AEntry.UserName,
                                  "",
                                  ComputerName(),
                                  AEntry.ServerIp,
                                  AEntry.Method,
                                  AEntry.UriStem,
                                  AEntry.UriQuery,
                                  std::to_string(AEntry.Status),
                                  std::to_string(AEntry.Win32Status),
                                  std::to_string(AEntry.BytesSent),
                                  std::to_string(AEntry.BytesReceived),
                                  std::to_string(AEntry.TimeTakenMs),
                                  std::to_string(AEntry.ServerPort),
                                  AEntry.UserAgent,
                                  AEntry.Cookie,
                                  AEntry.Referer,
                                  AEntry.Version,
                                  AEntry.Host,
                                  std::to_string(AEntry.SubStatus)};
  std::string line;
  for (int i = 0; i < 22; ++i) {
    if (!(FFields & (1u << i))) continue;
    // Word never returns an empty string, so the line is empty only before its first column.
    if (!line.empty()) line += ' ';
    line += Word(values[i]);
  }
  line += "\r\n";

  // The line is ready before the lock is taken. A thread delayed over midnight may therefore bring
  // the earlier day, which reopens that day's file; the next entry switches back.
  std::lock_guard<std::mutex> g(FLock);
  // After a failed open FFd stays negative, so the next Write tries again; the entry at hand is
  // dropped.
  if (FFd < 0 || FFileDay != day) {
    if (FFd >= 0) ::close(FFd);
    FFileDay = day;
    // Joined without a separator: FDirectory has to end in a slash.
    const std::string name = FDirectory + "u_ex" + day + ".log";
    FFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (FFd < 0) return;
    struct stat st {};
    // Only an empty file gets the header, so a restart on the same day goes on below the existing
    // lines.
    if (::fstat(FFd, &st) == 0 && st.st_size == 0) {
      std::string head = "#Software: " + Word(FSoftware) + "\r\n#Version: 1.0\r\n#Date: " + date + " " + clock +
                         "\r\n#Fields:";
      for (int i = 0; i < 22; ++i)
        if (FFields & (1u << i)) head += std::string(" ") + kFieldNames[i];
      head += "\r\n";
      (void)!::write(FFd, head.data(), head.size());
    }
  }
  (void)!::write(FFd, line.data(), line.size());
}

void LogRequest(TConn& c) {
  // Set even when nothing gets written: FinishRequest and EndConn both test it, and a request
  // passing through both is handled once.
  c.Logged = true;
  // ResetRequest clears HeadText but leaves Head as it was, so an empty HeadText means Head
  // describes no current request.
  if (!c.Log || !c.LogIt || c.HeadText.empty()) return;
  TLogWriter::TEntry e;
  e.ClientIp = c.RemoteText;
  e.UserName = c.LogUser;
  e.ServerIp = c.LocalText;
  e.Method = std::string(c.Head.Method);
  std::string_view target = c.Head.Target;
  const size_t question = target.find('?');
  // Without a '?' the position is npos, and substr takes the whole target.
  e.UriStem = RedactedPath(target.substr(0, question));
  if (question != std::string_view::npos) e.UriQuery = RedactedQuery(target.substr(question + 1));
  e.Status = c.Status;
  e.ServerPort = c.LocalPort;
  auto field = [&](int AId) {
    // A negative index marks a header the request did not send.
    const int at = c.Head.Known[AId];
    return at < 0 ? std::string_view() : c.Head.Fields[at].Value;
  };
  e.UserAgent = std::string(field(HttpHeaderUserAgent));
  e.Cookie = RedactedCookie(field(HttpHeaderCookie));
  const std::string_view referer = field(HttpHeaderReferer);
  const size_t refererQuery = referer.find('?');
  e.Referer = RedactedPath(referer.substr(0, refererQuery));
  if (refererQuery != std::string_view::npos) e.Referer += "?" + RedactedQuery(referer.substr(refererQuery + 1));
  e.Version = "HTTP/" + std::to_string(c.Head.Major) + "." + std::to_string(c.Head.Minor);
  e.Host = std::string(field(HttpHeaderHost));
  e.BytesSent = c.SentBytes;
  // BodyBytes grows as ServeBody hands data out, after chunk decoding: chunk framing and an unread
  // body are not counted.
  e.BytesReceived = c.HeadText.size() + c.BodyBytes;
  // Started is set once the head has been parsed, so the wait for the head is left out.
  e.TimeTakenMs = GetTickCount64() - c.Started;
  c.Log->Write(e);
}

}  // namespace vrn::httpapi
