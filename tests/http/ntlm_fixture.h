// The server side of NTLM for the tests: hexadecimal byte literals, a challenge (type 2) message
// builder, an authenticate (type 3) message reader, the check a server makes of its responses
// (NTLMv1 or NTLMv2, by their length), and an HTTP server that authenticates each connection
// with a fresh challenge, as NTLM over HTTP does.
#pragma once

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "http/auth_ntlm.h"
#include "http_server_fixture.h"
#include "rtl/sysutils.h"
#include "transport/core/bytes.h"
#include "transport/core/text_encoding.h"
#include "transport/crypto/hmac.h"
#include "transport/text/coder_mime.h"

namespace vrn::test {

// "0123 abcd" -> {0x01, 0x23, 0xab, 0xcd}; blanks are ignored.
inline TIdBytes Hex(const std::string& AText) {
  TIdBytes out;
  std::string digits;
  for (char c : AText)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string HexOf(const TIdBytes& ABytes) { return LowerCase(BytesToHexStr(ABytes)); }

// A challenge message: Unicode, NTLM, target information (when given) and the challenge.
inline TIdBytes NtlmType2Bytes(const TIdBytes& AChallenge, const TIdBytes& ATargetInfo) {
  TIdBytes m(48 + ATargetInfo.size());
  const char sig[] = "NTLMSSP";
  std::copy(sig, sig + 8, m.begin());
  m[8] = 2;
  m[16] = 48;  // an empty target name at the end of the header
  const Cardinal flags = 0x00018205 | (ATargetInfo.empty() ? 0 : NTLMSSP_NEGOTIATE_TARGET_INFO);
  for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
  std::copy(AChallenge.begin(), AChallenge.end(), m.begin() + 24);
  m[40] = m[42] = static_cast<uint8_t>(ATargetInfo.size());
  m[41] = m[43] = static_cast<uint8_t>(ATargetInfo.size() >> 8);
  m[44] = 48;
  std::copy(ATargetInfo.begin(), ATargetInfo.end(), m.begin() + 48);
  return m;
}

struct TNtlmType3 {
  Cardinal Flags = 0;
  TIdBytes Lm, Nt;
  std::string Domain, User, Host;
  bool Valid = false;
};

// Reads an authenticate message; Valid is false for anything else.
inline TNtlmType3 ParseNtlmType3(const TIdBytes& AMessage) {
  TNtlmType3 t;
  if (AMessage.size() < 64 || std::string(AMessage.begin(), AMessage.begin() + 8) != std::string("NTLMSSP\0", 8) ||
      AMessage[8] != 3)
    return t;
  auto word = [&](size_t at) { return size_t(AMessage[at] | AMessage[at + 1] << 8); };
  auto field = [&](size_t at, TIdBytes& v) {
    size_t len = word(at), off = word(at + 4) | word(at + 6) << 16;
    if (off > AMessage.size() || len > AMessage.size() - off) return false;
    const auto first = AMessage.begin() + static_cast<std::ptrdiff_t>(off);
    v.assign(first, first + static_cast<std::ptrdiff_t>(len));
    return true;
  };
  TIdBytes domain, user, host;
  if (!field(12, t.Lm) || !field(20, t.Nt) || !field(28, domain) || !field(36, user) || !field(44, host)) return t;
  t.Flags = Cardinal(word(60) | word(62) << 16);
  t.Domain = BytesToText(domain, SharedUTF16LEEncoding());
  t.User = BytesToText(user, SharedUTF16LEEncoding());
  t.Host = BytesToText(host, SharedUTF16LEEncoding());
  t.Valid = true;
  return t;
}

// What a server that knows the password checks: the NTLMv1 response, or the NTLMv2 proof over
// the blob under the hash of the user and domain the message names.
inline bool VerifyNtlmType3(const TNtlmType3& AMessage, const std::string& APassword, const TIdBytes& AChallenge) {
  if (!AMessage.Valid) return false;
  if (AMessage.Nt.size() == 24) return AMessage.Nt == NtResponse(APassword, AChallenge);
  if (AMessage.Nt.size() < 16 + 28) return false;
  const TIdBytes blob(AMessage.Nt.begin() + 16, AMessage.Nt.end());
  return AMessage.Nt == NtlmV2Response(NtlmV2Hash(AMessage.User, AMessage.Domain, APassword), AChallenge, blob);
}

// An HTTP server that wants NTLM: a connection that has not authenticated gets 401 with the
// challenges "Negotiate" and "NTLM"; a type 1 message gets a fresh challenge, a type 3 message
// that answers it for a known user marks the connection authenticated ("hello DOMAIN\user").
class TNtlmServer : public THTTPServerFixture {
 public:
  TNtlmServer() {
    Server->KeepAlive = true;
    Server->OnParseAuthentication = [](TIdContext*, const std::string& AType, const std::string&, std::string&,
                                       std::string&, bool& VHandled) {
      VHandled = SameText(AType, "NTLM") || SameText(AType, "Negotiate");
    };
    Server->OnDisconnect = [this](TIdContext* C) {
      std::lock_guard<std::mutex> g(FLock);
      FConnections.erase(C);
    };
    Handler = [this](TIdContext* C, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) { Serve(C, Rq, Rs); };
  }
  // The server stops while the connection table still exists.
  ~TNtlmServer() { Server.reset(); }

  std::map<std::string, std::string> Passwords;  // user -> password
  std::atomic<int> Challenges{0};
  std::atomic<int> Accepted{0};
  std::atomic<int> Refused{0};

 private:
  struct TState {
    TIdBytes Challenge;
    std::string Who;
  };

  void Unauthorized(TIdHTTPResponseInfo* Rs, const std::string& AChallenge) {
    Rs->SetResponseNo(401);
    if (AChallenge.empty()) Rs->WWWAuthenticate()->Add("Negotiate");
    Rs->WWWAuthenticate()->Add(AChallenge.empty() ? "NTLM" : "NTLM " + AChallenge);
    Rs->ContentText = "who are you?";
  }

  void Serve(TIdContext* C, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    const std::string auth = Rq->RawHeaders()->GetValue("Authorization");
    std::lock_guard<std::mutex> g(FLock);
    TState& state = FConnections[C];
    if (!HasPrefixNoCase(auth, "NTLM ")) {
      if (state.Who.empty()) return Unauthorized(Rs, "");
      Rs->ContentText = "hello " + state.Who;
      return;
    }
    const TIdBytes message = TIdDecoderMIME::DecodeBytes(auth.substr(5));
    if (message.size() > 8 && message[8] == 1) {
      state.Challenge.resize(8);
      GetRandomBytes(state.Challenge.data(), 8);
      // MsvAvNbDomainName "TEST", then the end of the list.
      const TIdBytes info = Hex("02000800 5400450053005400 00000000");
      ++Challenges;
      return Unauthorized(Rs, TIdEncoderMIME::EncodeBytes(NtlmType2Bytes(state.Challenge, info)));
    }
    const TNtlmType3 t = ParseNtlmType3(message);
    auto known = Passwords.find(t.User);
    if (state.Challenge.empty() || known == Passwords.end() || !VerifyNtlmType3(t, known->second, state.Challenge)) {
      ++Refused;
      state.Challenge.clear();
      return Unauthorized(Rs, "");
    }
    ++Accepted;
    state.Who = t.Domain + "\\" + t.User;
    Rs->ContentText = "hello " + state.Who;
  }

  std::mutex FLock;
  std::map<TIdContext*, TState> FConnections;
};

}  // namespace vrn::test
