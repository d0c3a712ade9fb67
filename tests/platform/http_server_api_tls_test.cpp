// https on the HTTP listener: certificate bindings kept in the layer's file (ip:port to a
// thumbprint, duplicates refused, deletes of missing ones refused), curl served through a
// binding with a certificate from the store, an upgraded stream over TLS, and an endpoint
// without a binding cut off.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server_api_fixture.h"
#include "tls/httpapi_tls.h"
#include "tls/schannel_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The bindings' file in a folder of the test's own.
class TBindingFolder {
 public:
  TBindingFolder() {
    if (const char* old = std::getenv("VRN_HTTPAPI_CONFIG_DIR")) FOld = old, FHadOld = true;
    Folder = NewTempFolder();
    setenv("VRN_HTTPAPI_CONFIG_DIR", Folder.c_str(), 1);
  }
  ~TBindingFolder() {
    if (FHadOld) setenv("VRN_HTTPAPI_CONFIG_DIR", FOld.c_str(), 1);
    else unsetenv("VRN_HTTPAPI_CONFIG_DIR");
  }
  TBindingFolder(const TBindingFolder&) = delete;
  TBindingFolder& operator=(const TBindingFolder&) = delete;
  std::string Folder;

 private:
  std::string FOld;
  bool FHadOld = false;
};

// Sets or deletes the binding of 0.0.0.0:APort to a thumbprint (40 hexadecimal digits).
uint32_t Bind(int APort, const std::string& AThumbprint, bool ADelete = false) {
  std::vector<uint8_t> hash;
  for (size_t i = 0; i + 1 < AThumbprint.size(); i += 2) hash.push_back(static_cast<uint8_t>(std::stoi(AThumbprint.substr(i, 2), nullptr, 16)));
  TSockAddrIn address{};
  address.Family = Id_AF_INET;
  address.Port = htons(static_cast<uint16_t>(APort));
  HTTP_SERVICE_CONFIG_SSL_SET set{};
  set.KeyDesc.pIpPort = reinterpret_cast<TSockAddr*>(&address);
  set.ParamDesc.SslHashLength = static_cast<uint32_t>(hash.size());
  set.ParamDesc.pSslHash = hash.data();
  set.ParamDesc.AppId = CreateGUID();
  return ADelete ? Api().HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr)
                 : Api().HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr);
}

const std::string kThumbprint = "00112233445566778899AABBCCDDEEFF00112233";

TEST(HttpServerApiTls, BindingsPersistAndRefuseDuplicates) {
  TBindingFolder folder;
  const int port = FreePort();
  EXPECT_EQ(Bind(port, kThumbprint), 0u);
  EXPECT_EQ(Bind(port, kThumbprint), ERROR_ALREADY_EXISTS);
  const std::string file = ReadTextFile(IncludeTrailingPathDelimiter(HttpApiConfigDirectory()) + "sslcert.conf");
  EXPECT_NE(file.find("0.0.0.0:" + std::to_string(port) + " " + kThumbprint + " {"), std::string::npos) << file;
  EXPECT_EQ(Bind(port, kThumbprint, true), 0u);
  EXPECT_EQ(Bind(port, kThumbprint, true), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Bind(port, kThumbprint.substr(2)), ERROR_INVALID_PARAMETER);  // 19 bytes is no thumbprint
}

// A listener on an https URL with a binding to a certificate of the store.
struct THttpsServer {
  THttpsServer() : Thumbprint(Store.Add("MY", {TTestCertificates::Get().Leaf, TTestCertificates::Get().LeafKey})) {
    InstallHttpApiTlsEngine();
    Port = FreePort();
    EXPECT_EQ(Bind(Port, Thumbprint), 0u);
    EXPECT_EQ(Server.AddUrl("https://127.0.0.1:" + std::to_string(Port) + "/"), 0u);
  }
  TStoreRoot Store;
  TBindingFolder Bindings;
  std::string Thumbprint;
  THttpApiServer Server{false};
  int Port = 0;
};

TEST(HttpServerApiTls, CurlIsServedThroughTheBinding) {
  THttpsServer https;
  const std::string body = NewTempFolder() + "body";
  TPeerProcess curl({"curl", "-s", "--cacert", TTestCertificates::Get().CA, "-o", body, "-w", "%{http_code}",
                     "https://127.0.0.1:" + std::to_string(https.Port) + "/secure?x=1"});
  TReceived got;
  https.Server.Receive(got, 30000);
  ASSERT_EQ(got.Result, 0u);
  const HTTP_REQUEST_V2& r = *got.Request();
  EXPECT_EQ(r.Secure, 1u);
  EXPECT_EQ(std::string(r.CookedUrl.pFullUrl, r.CookedUrl.FullUrlLength),
            "https://127.0.0.1:" + std::to_string(https.Port) + "/secure?x=1");
  ASSERT_EQ(https.Server.Respond(r.RequestId, 200, "over tls"), 0u);
  EXPECT_EQ(curl.Wait(30000 * cSlowBuildFactor), 0);
  EXPECT_EQ(Trim(curl.AllOutput()), "200");
  EXPECT_EQ(ReadTextFile(body), "over tls");
}

TEST(HttpServerApiTls, UpgradedStreamOverTls) {
  THttpsServer https;
  TTLSClient client;
  client.Connect(static_cast<Word>(https.Port));
  TIdIOHandler* io = client.Client->IOHandler();
  io->Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\nearly\n");
  TReceived got;
  https.Server.Receive(got);
  ASSERT_EQ(got.Result, 0u);
  const HTTP_REQUEST_ID id = got.Request()->RequestId;
  ASSERT_EQ(https.Server.Respond(id, 101, "", HTTP_SEND_RESPONSE_FLAG_OPAQUE | HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
  EXPECT_EQ(io->ReadLn(LF, 20000), "HTTP/1.1 101 Switching Protocols");
  while (!io->ReadLn(LF, 20000).empty()) {
  }
  char buf[64];
  uint32_t n = 0;
  ASSERT_EQ(Api().HttpReceiveRequestEntityBody(https.Server.Queue, id, 0, buf, sizeof buf, &n, nullptr), 0u);
  EXPECT_EQ(std::string(buf, n), "early\n");
  ASSERT_EQ(https.Server.SendEntity(id, "pong\n", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), 0u);
  EXPECT_EQ(io->ReadLn(LF, 20000), "pong");
  io->Write("ping\n");
  ASSERT_EQ(Api().HttpReceiveRequestEntityBody(https.Server.Queue, id, 0, buf, sizeof buf, &n, nullptr), 0u);
  EXPECT_EQ(std::string(buf, n), "ping\n");
}

// Without a binding for its port an https endpoint has no certificate to show: cut off at once.
TEST(HttpServerApiTls, NoBindingNoSession) {
  THttpsServer https;
  ASSERT_EQ(Bind(https.Port, https.Thumbprint, true), 0u);
  TRawClient client(https.Port);
  ASSERT_TRUE(client.Connected);
  client.Send(std::string("\x16\x03\x01\x00\x05hello", 10));
  client.ReadToClose();
  EXPECT_TRUE(client.PeerClosed);
  EXPECT_TRUE(client.Data.empty());
}

}  // namespace
