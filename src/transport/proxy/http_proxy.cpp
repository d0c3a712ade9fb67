#include "transport/proxy/http_proxy.h"

#include <algorithm>

#include "transport/core/global.h"
#include "transport/io/io_handler.h"
#include "transport/proxy/socks.h"
#include "transport/text/coder_mime.h"
#include "transport/text/header_list.h"

namespace vrn {

namespace {

// One line of the proxy's answer; a time-out is an error here, never an empty line.
std::string ReadAnswerLine(TIdIOHandler* AIOHandler) {
  std::string line = AIOHandler->ReadLn();
  if (AIOHandler->ReadLnTimedout()) throw EIdReadTimeout(RSReadTimeout);
  return line;
}

// The authority of the CONNECT line: an IPv6 literal goes in brackets.
std::string TunnelAuthority(const std::string& AHost, Word APort) {
  const bool bare = AHost.find(':') != std::string::npos && !StartsStr("[", AHost);
  return FormatInvariant("%s:%d", {bare ? "[" + AHost + "]" : AHost, APort});
}

}  // namespace

TIdHttpProxyStatus ParseHttpProxyStatusLine(const std::string& AStatusLine) {
  if (AStatusLine.empty()) throw EIdHttpProxyError(RSHTTPProxyNoStatus);
  TIdHttpProxyStatus status;
  const size_t space = AStatusLine.find(' ');
  status.Text = space == std::string::npos ? std::string() : TrimLeft(AStatusLine.substr(space + 1));
  const std::string codeText = status.Text.substr(0, status.Text.find(' '));
  if (!AreAllDigits(codeText) || !TryStrToInt(codeText, status.Code))
    throw EIdHttpProxyError(FormatInvariant(RSHTTPProxyInvalidStatus, {AStatusLine}));
  return status;
}

TIdCustomTransparentProxy* TIdConnectThroughHttpProxy::NewSameClass(TComponent* AOwner) const {
  return Make<TIdConnectThroughHttpProxy>(AOwner);
}

void TIdConnectThroughHttpProxy::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdConnectThroughHttpProxy*>(Source)) FEnabled = src->FEnabled;
  TIdCustomTransparentProxy::Assign(Source);
}

void TIdConnectThroughHttpProxy::OpenTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort,
                                            TIdIPVersion) {
  NegotiateTunnel(AIOHandler, AHost, APort, FAuthorizationRequired);
}

void TIdConnectThroughHttpProxy::NegotiateTunnel(TIdIOHandler* AIOHandler, const std::string& AHost, Word APort,
                                                 bool AWithAuth) {
  std::string request = "CONNECT " + TunnelAuthority(AHost, APort) + " HTTP/1.0" + EOL;
  if (AWithAuth)
    request += "Proxy-Authorization: Basic " + TIdEncoderMIME::EncodeString(FUsername + ":" + FPassword) + EOL;
  request += EOL;
  TIdBytes bytes = TextToBytes(request, AIOHandler->DefStringEncoding());
  std::fill(request.begin(), request.end(), '\0');
  SendProxyBytes(AIOHandler, bytes, AWithAuth);
  std::fill(bytes.begin(), bytes.end(), 0);

  // Never an open tunnel on something that is no HTTP answer.
  const TIdHttpProxyStatus status = ParseHttpProxyStatusLine(ReadAnswerLine(AIOHandler));
  const Integer code = status.Code;
  const std::string& statusText = status.Text;

  // A proxy that sends header lines without end is stopped where an HTTP server would stop it.
  TIdHeaderList headers(QuoteHTTP);
  for (std::string line = ReadAnswerLine(AIOHandler); !line.empty(); line = ReadAnswerLine(AIOHandler)) {
    if (headers.Count() >= IdHTTPProxyMaxHeaderLines) throw EIdMaxCaptureLineExceeded(RSMaxCaptureLineExceeded);
    headers.Add(line);
  }
  Int64 contentLength = 0;
  if (TryStrToInt64(Trim(headers.Values("Content-Length")), contentLength) && contentLength > 0)
    AIOHandler->Discard(contentLength);

  if (code == 407 && !AWithAuth && (!FUsername.empty() || !FPassword.empty())) {
    const bool closing = EqualsNoCase(Trim(headers.Values("Proxy-Connection")), "close") ||
                         EqualsNoCase(Trim(headers.Values("Connection")), "close");
    if (!closing) {
      NegotiateTunnel(AIOHandler, AHost, APort, true);
      return;
    }
    // Reopening reconnects to the proxy, and the handler's connect comes back here through
    // OpenTunnel, now with credentials.
    AIOHandler->Close();
    FAuthorizationRequired = true;
    try {
      AIOHandler->Open();
    } catch (...) {
      FAuthorizationRequired = false;
      throw;
    }
    FAuthorizationRequired = false;
    return;
  }
  if (code != 200) throw EIdHttpProxyError(statusText);
}

}  // namespace vrn
