// Traffic logs: the data text and line formats, a file log on a live connection (one
// disconnected line, owner-only file), the locked log's entry points from several threads, and
// a server log shared by the connections of a TCP server.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "common/text_lines.h"
#include "common/wait_until.h"
#include "rtl/system.h"
#include "transport/loopback_fixture.h"
#include "transport/raw_peer.h"
#include "transport/tcp/tcp_server.h"
#include "transport/tcp/traffic_log.h"

using namespace vrn;
using vrn::test::CRLFLines;
using vrn::test::WaitUntil;

namespace {

// The process id separates test programs running at the same time, and the counter separates calls
// within one program, so no test reads another's log. The counter is atomic, so calls from several
// threads would still get different names.
std::string TempLogName(const std::string& ATag) {
  static std::atomic<int> counter{0};
  return ::testing::TempDir() + "vrn_traffic_" + std::to_string(::getpid()) + "_" + ATag + "_" +
         std::to_string(++counter) + ".log";
}

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masks out the file type and leaves the permission bits, so a result compares directly with 0600.
// A path that cannot be examined gives 0, which fails such a comparison.
unsigned FileMode(const std::string& APath) {
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool FileExistsAt(const std::string& APath) { return ::access(APath.c_str(), F_OK) == 0; }

// Owns the path but creates nothing; the log under test makes the file. Declare it before the log:
// locals are destroyed in reverse order, so the log goes first and the file is unlinked after it.
// If no file was made, the failed unlink is ignored.
struct TempLog {
  explicit TempLog(const std::string& ATag) : Path(TempLogName(ATag)) {}
  ~TempLog() { ::unlink(Path.c_str()); }
  std::string Path;
};

TEST(TrafficLog, DataLinesShowTheBytesAsTheApplicationSeesThem) {
  struct {
    const char* Name;
    bool Incoming;
    bool ReplaceCRLF;
    std::string Bytes;
    // The whole expected file, including the line end that closes the record. With breaks kept,
    // the data's own LF stands directly before it, hence "\n\r\n".
    std::string Line;
  } cases[] = {
      {"line breaks made visible", true, true, "A\r\nB\rC\n", "Recv : A<EOL>B<CR>C<LF>\r\n"},
      {"line breaks kept", true, false, "A\r\nB\rC\n", "Recv : A\r\nB\rC\n\r\n"},
      {"sent letter", false, true, "x", "Sent : x\r\n"},
      {"bytes above 127 unchanged", false, true, "\x80\xff\xc3", "Sent : \x80\xff\xc3\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempLog file("data");
    TOwned<TIdLogFile> log(Make<TIdLogFile>(nullptr));
    log->SetFilename(file.Path);
    log->SetLogTime(false);
    log->SetReplaceCRLF(c.ReplaceCRLF);
    log->SetActive(true);
    TIdBytes bytes(c.Bytes.begin(), c.Bytes.end());
    if (c.Incoming) log->Receive(bytes);
    else log->Send(bytes);
    EXPECT_EQ(bytes, TIdBytes(c.Bytes.begin(), c.Bytes.end()));  // the log changes nothing
    // Closed before reading, so the comparison does not depend on text still held in a buffer.
    log->SetActive(false);
    EXPECT_EQ(ReadFile(file.Path), c.Line);
  }
}

TEST(TrafficLog, TimestampsAndFormattedLines) {
  TempLog file("format");
  TOwned<TIdLogFile> log(Make<TIdLogFile>(nullptr));
  log->SetFilename(file.Path);
  // Nothing was configured but the name, so this line also checks the defaults: a timestamp is
  // written, and the CRLF in the formatted text becomes <EOL>.
  log->LogFormatted("a=%d\r\nb", {1});  // activates the log
  EXPECT_TRUE(log->Active());
  log->SetLogTime(false);
  log->LogFormatted("c=%s", {"d"});
  TIdBytes x{'x'};
  log->SetLogTime(true);
  log->Send(x);
  log->SetActive(false);
  std::vector<std::string> lines = CRLFLines(ReadFile(file.Path));
  ASSERT_EQ(lines.size(), 3u);
  // "<date time> a=1<EOL>b": the time is the local date and time, then a blank.
  EXPECT_TRUE(EndsStr(" a=1<EOL>b", lines[0])) << lines[0];
  // The date format is not compared; more than ten extra characters in front are enough to show
  // that a date and time are there.
  EXPECT_GT(lines[0].size(), std::string(" a=1<EOL>b").size() + 10);
  EXPECT_EQ(lines[1], "c=d");
  // In a data line the time stands between the direction word and the colon, so both ends are
  // checked separately.
  EXPECT_TRUE(StartsStr("Sent ", lines[2]) && EndsStr(": x", lines[2])) << lines[2];
  EXPECT_GT(lines[2].size(), std::string("Sent : x").size() + 10);
}

struct TrafficLogConnectionTest : vrn::test::LoopbackTest {};

TEST_F(TrafficLogConnectionTest, FileLogRecordsOneConnectionOwnerOnly) {
  TempLog file("conn");
  TOwned<TIdLogFile> log(Make<TIdLogFile>(nullptr));
  log->SetFilename(file.Path);
  log->SetLogTime(false);
  log->SetActive(true);
  // Checked before any line is written: activation itself creates the file, already with the
  // restricted mode.
  EXPECT_EQ(FileMode(file.Path), 0600u);
  EXPECT_RAISES(log->SetFilename(file.Path + ".other"), EIdException, "Unable to set Filename while log file is open.");
  EXPECT_EQ(log->Filename(), file.Path);

  Client->SetIntercept(log.get());
  // The expected text holds one connected line, which comes from this call; attaching the log with
  // SetIntercept must not add another.
  log->Connect(Client.get());
  Client->Write("hi");
  EXPECT_EQ(PeerReceive(), "hi");
  PeerSend("yo\r\n");
  EXPECT_EQ(Client->ReadLn(), "yo");
  // Closed from two places, as a server connection is: one disconnected line.
  Client->Close();
  log->Disconnect();
  log->SetActive(false);
  // The log sees the bytes before ReadLn strips the line end, so "yo" is recorded with its <EOL>.
  EXPECT_EQ(ReadFile(file.Path), "Stat Connected.\r\nSent : hi\r\nRecv : yo<EOL>\r\nStat Disconnected.\r\n");
  log->SetFilename(file.Path + ".other");  // closed now
}

TEST(TrafficLog, LockedLogKeepsLinesWholeAcrossThreads) {
  TempLog file("locked");
  TOwned<TvrnIdLogFileClient> log(Make<TvrnIdLogFileClient>(nullptr));
  log->SetFilename(file.Path);
  log->SetActive(true);
  // Written before the threads start, so these two records have a fixed place at the top of the
  // file and can be checked by position.
  log->LogSendString("a\r\n");
  log->LogRecvString("b");
  constexpr int Threads = 4, PerThread = 200;
  std::vector<std::thread> writers;
  // The thread number is captured by value, because the loop goes on changing t while earlier
  // threads are running.
  for (int t = 0; t < Threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        // The fixed start and the 40 dots at the end mark a whole line. If another thread's text
        // broke into it, the prefix, the ": thread " part or the dots would be out of place.
        std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, '.');
        // Odd numbers go to one entry point and even ones to the other, so each thread writes 100
        // lines of each kind and the two must share the same lock.
        if (i % 2) log->LogSendDecodedString(text);
        else log->LogRecvDecodedString(text);
      }
    });
  // All writers must be finished before the log is closed and read, and before the log they hold
  // by reference goes away.
  for (auto& w : writers) w.join();
  log->SetActive(false);
  std::string text = ReadFile(file.Path);
  // Always timestamped, never with the line-break replacement.
  ASSERT_TRUE(StartsStr("Sent ", text));
  // The sent text ends in CRLF and the record adds its own, so two line ends in a row show that
  // the data was kept as it was.
  size_t first = text.find(": a\r\n\r\nRecv ");
  ASSERT_NE(first, std::string::npos) << text.substr(0, 80);
  // Skips the first record; the 4 steps over its double line end. What remains is the "b" line
  // plus 4 * 200 thread lines, 801 in all.
  std::vector<std::string> lines = CRLFLines(text.substr(text.find("\r\n\r\n") + 4));
  ASSERT_EQ(lines.size(), 1u + Threads * PerThread);
  EXPECT_TRUE(EndsStr(": b", lines[0]));
  // Threads may interleave in any order, so each line is checked by itself and not by its number.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE((StartsStr("Sent ", line) || StartsStr("Recv ", line)) && line.find(": thread ") != std::string::npos &&
                EndsStr(std::string(40, '.'), line))
        << line;
  }
}

TEST(TrafficLog, ServerLogTakesEveryConnectionsLinesWithItsPeerAddress) {
  // Balanced by DecUsage at the end, which comes after the server has been destroyed.
  TIdStack::IncUsage();
  TempLog file("server");
  TOwned<TIdServerInterceptLogFile> log(Make<TIdServerInterceptLogFile>(nullptr));
  log->SetFilename(file.Path);
  log->SetLogTime(false);
  TOwned<TIdTCPServer> server(Make<TIdTCPServer>(nullptr));
  // Atomic because the server's connection thread counts while the test thread polls.
  std::atomic<int> disconnects{0};
  server->SetIntercept(log.get());
  // Echoes one line per call. ReadLn accepts the bare LF the peer sends and WriteLn answers with
  // CRLF, which is why the log is expected to show <LF> for the received line and <EOL> for the
  // sent one.
  server->OnExecute = [](TIdContext* AContext) {
    TIdIOHandler* io = AContext->Connection()->IOHandler();
    io->WriteLn(io->ReadLn());
  };
  server->OnDisconnect = [&](TIdContext*) { ++disconnects; };
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server->SetActive(true);
  EXPECT_FALSE(FileExistsAt(file.Path));  // opened with the first line, not with the server

  std::vector<std::string> prefixes;
  for (int i = 0; i < 2; ++i) {
    vrn::test::TRawPeer peer;
    // The test chooses no port, so it asks the binding for one after the server is active.
    ASSERT_TRUE(peer.Connect(binding->Port()));
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ::getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&local), &len);
    prefixes.push_back("127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ");
    ASSERT_TRUE(peer.Send("hi\n"));
    EXPECT_EQ(peer.Receive(4), "hi\r\n");
    peer.Close();
    // The next peer connects only after this one's disconnect was reported, so the log can be
    // compared as one ordered list, four lines per connection.
    ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == i + 1; }));
  }
  server->SetActive(false);
  EXPECT_EQ(FileMode(file.Path), 0600u);
  std::vector<std::string> expected;
  for (const std::string& p : prefixes)
    expected.insert(expected.end(), {p + "Stat Connected.", p + "Recv : hi<LF>", p + "Sent : hi<EOL>",
                                     p + "Stat Disconnected."});
  EXPECT_EQ(CRLFLines(ReadFile(file.Path)), expected);
  server.reset();
  TIdStack::DecUsage();
}

TEST(TrafficLog, ServerLogDefaultsToTheProgramsPathAndPrefixesOtherComponentsWithNoPeer) {
  // The default name is the program's path with its extension replaced, so "/tmp/tests" gives
  // "/tmp/tests.log". A file left by an earlier run would break the check below that nothing is
  // created, so it is removed first.
  const std::string defaultName = ChangeFileExt(ParamStr(0), ".log");
  ::unlink(defaultName.c_str());
  TOwned<TIdServerInterceptLogFile> log(Make<TIdServerInterceptLogFile>(nullptr));
  log->SetLogTime(false);
  log->LogWriteString("");  // nothing to write: nothing created
  EXPECT_FALSE(FileExistsAt(defaultName));
  TOwned<TIdConnectionIntercept> intercept(log->Accept(nullptr));
  TOwned<TComponent> notAConnection(Make<TComponent>(nullptr));
  intercept->Connect(notAConnection.get());
  intercept->Disconnect();
  intercept.reset();
  // The log is never deactivated here; destroying it closes the file before it is read. The
  // intercept that came from it is released first.
  log.reset();
  EXPECT_EQ(ReadFile(defaultName), "0.0.0.0:0 Stat Connected.\r\n0.0.0.0:0 Stat Disconnected.\r\n");
  EXPECT_EQ(FileMode(defaultName), 0600u);
  ::unlink(defaultName.c_str());
}

}  // namespace
