// A browser against the server: headless Chromium opens the built-in demonstration page from
// the server, which loads the built-in library from it and connects a vrnWebSocket over ws://;
// the page's greeting reaches the server and the echo reaches the page (seen in the browser's
// console log). Skipped, with a message, where Chromium cannot start.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "common/peer_process.h"
#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A new empty profile folder, removed with the object.
struct TProfileDir {
  TProfileDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrn_chromium_XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) Path = made;
  }
  ~TProfileDir() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
  std::string Path;
};

TEST(Browser, DemoPageExchangesAMessage) {
  TServerFixture f;
  f.Server->Options()->HTMLFiles = true;
  std::atomic<int> greetings{0};
  f.Server->OnMessage = [&](TvrnWSConnection* c, const std::string& t) {
    if (t == "Hello from vrnWebSockets.html") ++greetings;
    c->WriteData(t);
  };
  f.Start();
  TProfileDir profile;
  ASSERT_FALSE(profile.Path.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(f.Port) + "/vrnWebSockets.html";
  std::unique_ptr<TPeerProcess> browser;
  try {
    browser = std::make_unique<TPeerProcess>(std::vector<std::string>{
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile.Path, "--enable-logging=stderr", "--v=0", url});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "Chromium cannot start (" << e.what() << "); install Debian's chromium to run this test";
  }
  // The page logs each step as "vrnWebSockets: ..." on the console.
  bool received = false;
  const uint64_t deadline = GetTickCount64() + 60000;
  while (!received && GetTickCount64() < deadline) {
    std::optional<std::string> line = browser->ReadLine(static_cast<uint32_t>(deadline - GetTickCount64()));
    if (!line) break;
    received = line->find("vrnWebSockets: received: Hello from vrnWebSockets.html") != std::string::npos;
  }
  const int early = browser->Wait(0);
  ::kill(browser->Pid(), SIGTERM);
  if (early >= 0 && f.Events.Connects == 0 && !received) {
    GTEST_SKIP() << "Chromium ended at once with " << early << "; output:\n" << browser->Output();
  }
  EXPECT_TRUE(received) << browser->Output();
  EXPECT_EQ(greetings.load(), 1);
  EXPECT_GE(f.Events.Connects.load(), 1);
  browser->Wait(10000);
}

}  // namespace
