// What the program says when what it was given cannot be used: each line keeps the original
// error first, then names the cause (the host, the part of the URL, the largest count) and what
// to do, and the run ends with exit code 1 before anything starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/text_lines.h"

namespace vrn::test {
namespace {

constexpr uint32_t cErrorRunTimeout = 120000;

struct TErrorRun {
  int ExitCode;
  std::vector<std::string> Output;
};

// The program (under aPrefix, as prlimit and its limits, when given) to its end; "exit" is its
// console input, so a server that starts after all stops. Without aProgram, aArgs is the whole
// command.
TErrorRun RunForError(const std::vector<std::string>& aArgs, const std::vector<std::string>& aPrefix = {},
                      bool aProgram = true) {
  std::vector<std::string> command = aPrefix;
  if (aProgram) command.push_back(VRN_LOADRUN_PATH);
  command.insert(command.end(), aArgs.begin(), aArgs.end());
  TPeerProcess p(command);
  p.WriteInput("exit\n");
  p.CloseInput();
  const int code = p.Wait(cErrorRunTimeout);
  return {code, OutputLines(p.AllOutput())};
}

std::string Joined(const std::vector<std::string>& aLines, const char* aBetween = "\n") {
  std::string text;
  for (const std::string& l : aLines) text += (text.empty() ? "" : aBetween) + l;
  return text;
}


}  // namespace

// A server whose host does not resolve says so on one line that keeps the resolver's words
// first, names the host and port, and says what to give instead; no start-up line, exit code 1.
// The "both" modes end with it and their copy's failure (the line used to be the resolver's
// two lines alone, and server.sys announced that it served a name nobody could reach).
TEST(LoadrunErrors, AServerWhoseHostDoesNotResolveNamesIt) {
  TRefusingPort refusing;
  const std::string port = std::to_string(refusing.Port);
  const struct {
    std::vector<std::string> Args;
    std::string Scheme;
    bool Copy;
  } cases[] = {
      {{"-t", "server"}, "ws", false},
      {{"-t", "server", "-iocp"}, "ws", false},
      {{"-t", "server.sys"}, "ws", false},
      {{"-t", "server.sys"}, "wss", false},
      {{"-t", "both", "-n", "1"}, "ws", true},
      {{"-t", "both.sys", "-n", "1"}, "ws", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    const std::string url = c.Scheme + "://nosuchhost.invalid:" + port;
    args.insert(args.end(), {"-m", "echo", "-u", url});
    SCOPED_TRACE(Joined(args, " "));
    const TErrorRun r = RunForError(args);
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.Output.size(), c.Copy ? 2u : 1u) << Joined(r.Output);
    const std::string expected = R"(EIdSocketError: Socket Error # \d+ [^\[]+ )" +
                                 Literal("[nosuchhost.invalid:" + port +
                                         "]: this machine cannot resolve the host name (give -u an IP address, as " +
                                         c.Scheme + "://127.0.0.1:" + port + ", or a name it resolves)");
    EXPECT_TRUE(std::regex_match(r.Output[0], std::regex(expected))) << r.Output[0];
    if (c.Copy) {
      EXPECT_EQ(r.Output[1], "The server copy could not start (exit code 1): no round was run");
    }
  }
  EXPECT_FALSE(Listening(refusing.Port));
}

// A server on an address this machine does not have says so on one line, with the socket's
// reason and what to give instead, on every engine (server.sys said only "The parameter is
// incorrect."); the "both" modes end with it. The address is one kept for documentation: nothing
// is sent to it, the bind fails here.
TEST(LoadrunErrors, AServerOnAnAddressTheMachineLacksNamesIt) {
  const std::string port = std::to_string(FreePort());
  const struct {
    std::vector<std::string> Args;
    std::string Error;
    bool Copy;
  } cases[] = {
      {{"-t", "server"}, "EIdCouldNotBindSocket: Could not bind socket.", false},
      {{"-t", "server", "-iocp"}, "EIdCouldNotBindSocket: Could not bind socket.", false},
      {{"-t", "server.sys"}, "TvrnWSException: The requested address is not valid in its context.", false},
      {{"-t", "both.sys", "-n", "1"}, "TvrnWSException: The requested address is not valid in its context.", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-m", "echo", "-u", "ws://192.0.2.1:" + port});
    SCOPED_TRACE(Joined(args, " "));
    const TErrorRun r = RunForError(args);
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.Output.size(), c.Copy ? 2u : 1u) << Joined(r.Output);
    EXPECT_EQ(r.Output[0], c.Error + " [192.0.2.1:" + port +
                               "]: Socket Error # 10049 Cannot assign requested address. (this machine has no such "
                               "address: give -u one of its own, as ws://127.0.0.1:" + port + ")");
  }
}

// A connection's local end on 127.0.0.1:aPort (its peer a listener of the test's own), as an
// outgoing connection holds a port of the ephemeral range.
class TPortHeldByAConnection {
 public:
  explicit TPortHeldByAConnection(int aPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FHeld = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = a;
    local.sin_port = htons(static_cast<uint16_t>(aPort));
    Held = bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FListener, 1) == 0 &&
           getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
           bind(FHeld, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           connect(FHeld, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TPortHeldByAConnection() {
    close(FHeld);
    close(FListener);
  }
  TPortHeldByAConnection(const TPortHeldByAConnection&) = delete;
  TPortHeldByAConnection& operator=(const TPortHeldByAConnection&) = delete;
  bool Held = false;

 private:
  int FListener = -1;
  int FHeld = -1;
};

// A port that only a connection's end holds (nothing listens there) is said to be a
// connection's, with how to see it, on every engine (it used to be blamed on "another program"
// that "listens there"); a listener's is still said to be a listener's.
TEST(LoadrunErrors, APortHeldByAConnectionIsNotBlamedOnAListener) {
  const int port = FreePort();
  TPortHeldByAConnection held(port);
  ASSERT_TRUE(held.Held);
  ASSERT_FALSE(Listening(port));
  const std::string p = std::to_string(port);
  const std::string ss = "ss -tanp 'sport = :" + p + "'";
  const std::string inUse = " [127.0.0.1:" + p + "]: the address is in use by a connection, not a listener (" + ss +
                            " shows which; give -u another port)";
  const struct {
    std::vector<std::string> Args;
    std::string Error;
    bool Copy;
  } cases[] = {
      {{"-t", "server"}, "EIdCouldNotBindSocket: Could not bind socket.", false},
      {{"-t", "server", "-iocp"}, "EIdCouldNotBindSocket: Could not bind socket.", false},
      {{"-t", "server.sys"},
       "TvrnWSException: The process cannot access the file because it is being used by another process.",
       false},
      {{"-t", "both", "-n", "1"}, "EIdCouldNotBindSocket: Could not bind socket.", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-m", "echo", "-u", "ws://127.0.0.1:" + p});
    SCOPED_TRACE(Joined(args, " "));
    const TErrorRun r = RunForError(args);
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.Output.size(), c.Copy ? 2u : 1u) << Joined(r.Output);
    EXPECT_EQ(r.Output[0], c.Error + inUse);
  }
}

// A URL whose path, query or fragment holds a blank or a control character is refused at the
// check in every mode, naming the part and how the character is written; the line shows a
// control character by its code (the clients used to send the URL, and a server's 400 came back
// as "Error Decoding Header: Switching Protocols [HTTP/1.1 400 Bad Request]").
TEST(LoadrunErrors, AUrlWithABlankOrAControlCharacterIsRefused) {
  TRefusingPort refusing;
  const std::string base = "ws://127.0.0.1:" + std::to_string(refusing.Port);
  const std::string rule = "; the URL is ws://host:port or wss://host:port)";
  const struct {
    std::string URL;
    std::string Shown;
    std::string Reason;
  } urls[] = {
      {base + "/a b", base + "/a b", "its path holds a space, to be written %20"},
      {base + "/a\tb", base + "/a\\x09b", "its path holds a control character, to be written %09"},
      {base + "/chat?x=1 2", base + "/chat?x=1 2", "its query holds a space, to be written %20"},
      {base + "/chat?x=\x7F", base + "/chat?x=\\x7F", "its query holds a control character, to be written %7F"},
      {base + "/chat#a b", base + "/chat#a b", "its fragment holds a space, to be written %20"},
  };
  for (const char* mode : {"client", "server", "server.sys", "both", "both.sys"}) {
    for (const auto& u : urls) {
      SCOPED_TRACE(std::string(mode) + " " + u.Shown);
      const TErrorRun r = RunForError({"-t", mode, "-m", "echo", "-n", "1", "-u", u.URL});
      EXPECT_EQ(r.ExitCode, 1);
      ASSERT_EQ(r.Output.size(), 1u) << Joined(r.Output);
      EXPECT_EQ(r.Output[0], "EArgumentException: Cannot decode url: " + u.Shown + " (" + u.Reason + rule);
    }
  }
  EXPECT_FALSE(Listening(refusing.Port));
}

// A count too large to be read says so: the requests with their largest, the connections with
// the most this machine lets the run hold and the limit one more would pass, as the check of a
// count that can be read says it. That largest is exact: it passes the check, one more does not.
TEST(LoadrunErrors, CountsPastTheirRangeAreTooLarge) {
  TRefusingPort refusing;
  const std::string nobody = "ws://127.0.0.1:" + std::to_string(refusing.Port);
  const std::vector<std::string> files = {"prlimit", "--nofile=100:100"};
  const struct {
    std::vector<std::string> Args;
    std::string Value;
    bool Connections;
    bool Copy;
  } cases[] = {
      {{"-t", "client", "-m", "echo", "-i"}, "99999999999", true, false},
      // Read as an Integer's bits, it would be -1.
      {{"-t", "client", "-m", "echo", "-i"}, "4294967295", true, false},
      {{"-t", "both", "-m", "echo", "-i"}, "2147483648", true, true},
      {{"-t", "client", "-m", "echo", "-i"}, "+99999999999999999999999", true, false},
      {{"-t", "client", "-m", "echo", "-n"}, "99999999999", false, false},
      {{"-t", "both.sys", "-m", "echo", "-n"}, "2147483648", false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {c.Value, "-u", nobody});
    SCOPED_TRACE(Joined(args, " "));
    const TErrorRun r = RunForError(args, files);
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.Output.size(), 1u) << Joined(r.Output);
    if (!c.Connections) {
      EXPECT_EQ(r.Output[0], "EConvertError: -n '" + c.Value + "': too large: the number of requests is at most 2147483647");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.Output[0], m,
                                 std::regex(Literal("EConvertError: -i '" + c.Value + "': too large: ") +
                                            R"(this machine allows at most (\d+) connections at once; (\d+) connections)" +
                                            (c.Copy ? " and the server copy's" : "") +
                                            R"( (need .+, more than the limit of 100 \(RLIMIT_NOFILE, ulimit -Hn\): )" +
                                            R"(use fewer connections or raise the limit))")))
        << r.Output[0];
    const long most = std::stol(m[1]);
    ASSERT_GT(most, 0);
    EXPECT_EQ(std::stol(m[2]), most + 1);
    // One more is refused by the check with the words above; the largest passes it.
    std::vector<std::string> more = c.Args;
    more.insert(more.end(), {std::to_string(most + 1), "-n", "1", "-u", nobody});
    const TErrorRun refused = RunForError(more, files);
    ASSERT_EQ(refused.Output.size(), 1u) << Joined(refused.Output);
    EXPECT_EQ(refused.Output[0], "EArgumentException: -i '" + std::to_string(most + 1) + "': " + m[2].str() +
                                     " connections" + (c.Copy ? " and the server copy's " : " ") + m[3].str());
    if (c.Copy) continue;
    // Nothing listens there: each of the connections is tried, and refused.
    const TErrorRun passed = RunForError({"-t", "client", "-m", "echo", "-i", m[1].str(), "-n", m[1].str(), "-u", nobody},
                                         files);
    EXPECT_EQ(passed.Output.back(), "#Failed: " + m[1].str() + " of " + m[1].str() + " connections")
        << Joined(passed.Output);
  }
  EXPECT_FALSE(Listening(refusing.Port));
}

// Counts said as a person says them: a limit that allows no connection says so (it said "at most
// 0 connections"), and one connection is "1 connection" (it said "1 connections need").
TEST(LoadrunErrors, ConnectionCountsAreSaidInWords) {
  TRefusingPort refusing;
  const std::string nobody = "ws://127.0.0.1:" + std::to_string(refusing.Port);
  const struct {
    std::string Limit;
    std::vector<std::string> Args;
    std::string Said;
  } cases[] = {
      {"--nofile=20:20", {"-t", "both.sys", "-i", "99999999999"},
       R"(EConvertError: -i '99999999999': too large: this machine allows no connections now; 1 connection and )"
       R"(the server copy's need \d+ open files \(\d+ of them for the copy's server\.sys listener and pool\), )"
       R"(more than the limit of 20 \(RLIMIT_NOFILE, ulimit -Hn\): use fewer connections or raise the limit)"},
      {"--nofile=10:10", {"-t", "client", "-i", "1"},
       R"(EArgumentException: -i '1': 1 connection needs \d+ open files, more than the limit of 10 )"
       R"(\(RLIMIT_NOFILE, ulimit -Hn\): use fewer connections or raise the limit)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-m", "echo", "-n", "1", "-u", nobody});
    SCOPED_TRACE(Joined(args, " "));
    const TErrorRun r = RunForError(args, {"prlimit", c.Limit});
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.Output.size(), 1u) << Joined(r.Output);
    EXPECT_TRUE(std::regex_match(r.Output[0], std::regex(c.Said))) << r.Output[0];
  }
}

// In the "both" modes the server copy shares the run's output: when it cannot be written (a full
// disk), the failure is said once on the error output, by the run (the copy said it too).
TEST(LoadrunErrors, AnOutputThatCannotBeWrittenIsSaidOnceInTheBothModes) {
  for (const char* mode : {"both", "both.sys"}) {
    // The copy meets the failure first or the run does, as they happen to write: a few runs.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(i));
      const std::string url = "ws://127.0.0.1:" + std::to_string(FreePort());
      const TErrorRun r = RunForError({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", VRN_LOADRUN_PATH, "-t",
                                       mode, "-m", "echo", "-i", "2", "-n", "10", "-u", url},
                                      {}, false);
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_EQ(r.Output, std::vector<std::string>{"EInOutError: Cannot write to the standard output: No space left on "
                                                   "device"});
    }
  }
}

}  // namespace vrn::test
