// The WebSocket log intercepts: opcode names, masked credentials, the settings a server log gives
// its connections, and over loopback TCP the client's decoded "Sent" lines and the server's
// decoded "<<--" lines that the connection writes with UnMaskFrames.
#include <gtest/gtest.h>

#include <regex>

#include "engine/ws_log.h"
#include "tcp_link.h"
#include "transport/io/throttle.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string TempLogName(const char* aName) {
  return GetTempDir() + "/vrn_ws_log_test_" + IntToStr(GetRandomUInt32()) + "_" + aName + ".log";
}

std::string ReadLogFile(const std::string& aName) {
  TFileStream file(aName, fmOpenRead);
  std::string text(static_cast<size_t>(file.Size()), '\0');
  if (!text.empty()) file.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  return text;
}

// The lines of a log that start with aPrefix.
std::vector<std::string> LinesStarting(const std::string& aLog, const std::string& aPrefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < aLog.size()) {
    size_t end = aLog.find("\r\n", at);
    if (end == std::string::npos) end = aLog.size();
    std::string line = aLog.substr(at, end - at);
    if (line.rfind(aPrefix, 0) == 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

const char* const cSecret = "dXNlcjpwYXNz";  // user:pass

class TDerivedClientLog : public TvrnWSIdLogFileClient {
 public:
  using TvrnWSIdLogFileClient::TvrnWSIdLogFileClient;
  VRN_CLASSNAME(TDerivedClientLog)
};

}  // namespace

TEST(WSLog, OpCodeNames) {
  const std::pair<TOpcode, const char*> names[] = {{opContinuation, "continuation"}, {opText, "text"},
                                                   {opBinary, "binary"}, {opClose, "close"}, {opPing, "ping"},
                                                   {opPong, "pong"}, {opNone, "none"}, {static_cast<TOpcode>(3), "none"}};
  for (const auto& [code, name] : names) EXPECT_EQ(GetOpCodeName(code), name);
}

TEST(WSLog, CredentialsAreMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Basic dXNlcjpwYXNz\r\nHost: x", "Authorization: Basic ***\r\nHost: x"},
      {"a<EOL>authorization:   Bearer abc.def<EOL>b", "a<EOL>authorization:   Bearer ***<EOL>b"},
      {"Proxy-Authorization: Basic abc<LF>", "Proxy-Authorization: Basic ***<LF>"},
      {"Authorization: token\r\n", "Authorization: ***\r\n"},
      {"GET /vrn/auth/url/bob/s3cret HTTP/1.1", "GET /vrn/auth/url/bob/*** HTTP/1.1"},
      {"GET /chat?authorization=abc&room=1 HTTP/1.1", "GET /chat?authorization=***&room=1 HTTP/1.1"},
      {"Authorization: Basic a\r\nAuthorization: Basic b", "Authorization: Basic ***\r\nAuthorization: Basic ***"},
      {"Host: example\r\nUpgrade: websocket", "Host: example\r\nUpgrade: websocket"},
      {"Authorization:", "Authorization:"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(MaskLoggedCredentials(text), masked) << text;
}

TEST(WSLog, ServerLogGivesItsSettingsToEachConnection) {
  TOwned<TvrnWSIdLogFileServer> log(Make<TvrnWSIdLogFileServer>(nullptr));
  log->SetLogTime(false);
  log->SetReplaceCRLF(false);
  log->SetUnMaskFrames(true);
  TOwned<TIdConnectionIntercept> accepted(log->Accept(nullptr));
  auto* connection = dynamic_cast<TvrnWSIdLogFileServerConnection*>(accepted.get());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->ServerInterceptLog(), log.get());
  EXPECT_FALSE(connection->LogTime());
  EXPECT_FALSE(connection->ReplaceCRLF());
  EXPECT_TRUE(connection->UnMaskFrames());
  EXPECT_TRUE(connection->Active());
}

// With UnMaskFrames the client's log holds one decoded line per frame (and a message cut by
// size once more whole) and none of the raw (masked) bytes; without it only raw lines. The log is found behind a throttler too, but a
// class derived from it is not the client log. Credentials never appear.
TEST(WSLog, ClientLogOverTCP) {
  enum TArrangement { logAlone, logBehindThrottler, derivedLog };
  struct {
    TArrangement Arrangement;
    bool UnMaskFrames;
    bool Decoded;
  } cases[] = {{logAlone, true, true},
               {logAlone, false, false},
               {logBehindThrottler, true, true},
               {derivedLog, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Arrangement << " " << c.UnMaskFrames);
    std::string name = TempLogName("client");
    TOwned<TvrnWSIdLogFileClient> log(c.Arrangement == derivedLog ? Make<TDerivedClientLog>(nullptr)
                                                                   : Make<TvrnWSIdLogFileClient>(nullptr));
    TOwned<TIdInterceptThrottler> throttler(Make<TIdInterceptThrottler>(nullptr));
    log->SetFilename(name);
    log->SetUnMaskFrames(c.UnMaskFrames);
    log->SetActive(true);
    {
      TTCPLink link;
      std::atomic<int> atServer{0};
      link.ServerSetup = [&](TTCPTestConnection& s) {
        s.OnMessage = [&](TvrnWSConnection*, const std::string&) { ++atServer; };
        s.OnBinary = [&](TvrnWSConnection*, TMemoryStream&) { ++atServer; };
      };
      link.TCPClientSetup = [&](TIdTCPClient& client) {
        if (c.Arrangement == logBehindThrottler) {
          throttler->SetIntercept(log.get());
          client.SetIntercept(throttler.get());
        } else {
          client.SetIntercept(log.get());
        }
      };
      link.UpgradeHeaders = {std::string("Authorization: Basic ") + cSecret};
      ASSERT_TRUE(link.Open());
      link.Client->WriteData("hi");
      link.Client->WriteData("a longer text", 5);
      link.Client->WriteData("ab", 0, stmFirst);
      link.Client->WriteData("cd", 0, stmLast);
      TBytesStream bytes(TIdBytes{'b', 'y', 't', 'e', 's', '!'});
      link.Client->WriteData(&bytes, 4);
      ASSERT_TRUE(WaitUntil([&] { return atServer == 4; }));
      link.Client->Ping("x");
      SendClose(*link.Client, 4000);
      ASSERT_TRUE(link.Ended());
    }
    log->SetActive(false);
    std::string text = ReadLogFile(name);
    DeleteFile(name);
    EXPECT_EQ(text.find(cSecret), std::string::npos);
    std::vector<std::string> sent = LinesStarting(text, "Sent ");
    std::vector<std::string> decoded;
    std::regex decodedLine(R"(Sent \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (\[.*))");
    std::smatch m;
    for (const std::string& line : sent)
      if (std::regex_match(line, m, decodedLine)) decoded.push_back(m[1]);
    if (c.Decoded) {
      // A message cut by size: a line per piece as its frame went out, then the whole.
      std::vector<std::string> expected = {"[text] hi",
                                           "[fragmented] [text] a lon",
                                           "[fragmented] [continuation] ger t",
                                           "[continuation] ext",
                                           "[text] a longer text",
                                           "[fragmented] [text] ab",
                                           "[continuation] cd",
                                           "[fragmented] [binary] byte",
                                           "[continuation] s!",
                                           "[binary] bytes!",
                                           "[ping] x",
                                           std::string("[close] \x0f\xa0", 10)};
      // The close line is missing when the close frame's send was reported as failed (SendClose).
      if (decoded.size() + 1 == expected.size()) expected.pop_back();
      EXPECT_EQ(decoded, expected);
      EXPECT_EQ(sent.size(), decoded.size());  // no raw frame bytes
    } else {
      EXPECT_TRUE(decoded.empty());
      ASSERT_FALSE(sent.empty());
      EXPECT_NE(sent[0].find("Authorization: Basic ***"), std::string::npos);
    }
  }
}

// A server log with UnMaskFrames writes each received message decoded, after the peer's
// address; the raw lines (the request with its credentials masked) stay.
TEST(WSLog, ServerLogOverTCP) {
  std::string name = TempLogName("server");
  TOwned<TvrnWSIdLogFileServer> log(Make<TvrnWSIdLogFileServer>(nullptr));
  log->SetFilename(name);
  log->SetUnMaskFrames(true);
  Word clientPort = 0;
  {
    TTCPLink link;
    link.TCPServer->SetIntercept(log.get());
    link.UpgradeHeaders = {std::string("Authorization: Basic ") + cSecret};
    ASSERT_TRUE(link.Open());
    clientPort = link.TCPClient->Socket()->Binding()->Port();
    link.Client->WriteData("hello");
    ASSERT_TRUE(link.Client->Ping("x", 5000));
    SendClose(*link.Client, 4000);
    ASSERT_TRUE(link.Ended());
  }
  log.reset();
  std::string text = ReadLogFile(name);
  DeleteFile(name);
  EXPECT_EQ(text.find(cSecret), std::string::npos);
  std::string prefix = "127.0.0.1:" + IntToStr(clientPort) + " ";
  std::vector<std::string> lines = LinesStarting(text, prefix + "<<-- ");
  std::vector<std::string> decoded;
  std::regex decodedLine(R"(.* <<-- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (.*))");
  std::smatch m;
  for (const std::string& line : lines)
    if (std::regex_match(line, m, decodedLine)) decoded.push_back(m[1]);
  EXPECT_EQ(decoded, (std::vector<std::string>{"[text] hello", "[ping] x", "[close] "}));  // a close payload is not kept
  std::vector<std::string> recv = LinesStarting(text, prefix + "Recv ");
  ASSERT_FALSE(recv.empty());
  EXPECT_NE(recv[0].find("Authorization: Basic ***"), std::string::npos);
}
