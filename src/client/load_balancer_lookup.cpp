// The client's load-balancer lookup (a step of the connect sequence when LoadBalancer.Enabled):
// the balancer names the server to connect to; without an answer a random line of
// LoadBalancer.Servers does; without either the client keeps its own Host and Port.
#include "client/client_connection.h"
#include "client/http_client_wrapper.h"
#include "client/load_balancer_messages.h"
#include "client/ws_client.h"
#include "engine/pack_helpers.h"

namespace vrn {

namespace {

constexpr int cServerPicks = 10;

// The balancer's answer applied to aClient; false (reported through OnLoadBalancerError) when
// it cannot be asked or gives nothing.
bool AskLoadBalancer(TvrnWSClient& aClient, TvrnIdHTTP& aHTTP) {
  try {
    TStringStream reply;
    const TvrnWSLoadBalancerClient_Options* options = aClient.LoadBalancer();
    aHTTP.Get(std::string(aClient.TLS ? "https" : "http") + "://" + URLHost(options->Host) + ":" +
                  IntToStr(options->Port) + "/" + cvrnLBClientGetBinding,
              &reply);
    const std::string text = reply.DataString();
    if (text.empty()) return false;
    TvrnWSLoadBalancerServerBinding binding(nullptr);
    binding.Read(text);
    aClient.Host = binding.Host;
    aClient.Port = binding.Port;
    aClient.TLS = binding.SSL;
    return true;
  } catch (const Exception& e) {
    if (aClient.OnLoadBalancerError) aClient.OnLoadBalancerError(&aClient, e.Message());
  }
  return false;
}

// Up to ten random lines of Servers; a line whose port is no number raises.
bool PickServer(TvrnWSClient& aClient) {
  TStringList* servers = aClient.LoadBalancer()->Servers();
  if (servers->Count() == 0) return false;
  for (int i = 0; i < cServerPicks; ++i) {
    std::string host;
    Integer port = 0;
    bool tls = false;
    if (!ParseURLHostPort(servers->Strings(Random(servers->Count())), host, port, tls)) continue;
    aClient.Host = host;
    aClient.Port = port;
    aClient.TLS = tls;
    return true;
  }
  return false;
}

}  // namespace

bool TvrnWSClient::GetLoadBalancerBinding() {
  TOwned<TvrnIdHTTP> http = NewHTTPClient();
  return AskLoadBalancer(*this, *http) || PickServer(*this);
}

}  // namespace vrn
