// The TLS package of our SSPI library against an OpenSSL server in memory: handshakes by version
// with the server name and ALPN, records cut anywhere and joined several to a buffer, the bytes
// behind the last handshake message, post-handshake messages, close_notify, garbage, client
// certificates asked for by the server, the package's own server check, and one context shared
// by a reader and a writer.
#include <thread>

#include <gtest/gtest.h>

#include "platform/wide_text.h"
#include "schannel_fixtures.h"
#include "schannel_memory_peer.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Reads the leaf certificate and its key anew on each call and returns the options by value, so a
// test can change its copy without touching another's. Version bounds and ALPN keep their defaults
// until a test sets them.
TMemoryServerOptions ServerOptions() {
  const TTestCertificates& c = TTestCertificates::Get();
  TMemoryServerOptions options;
  options.CertificatePEM = ReadTextFile(c.Leaf);
  options.KeyPEM = ReadTextFile(c.LeafKey);
  // No TLS 1.3 session tickets unless a test asks for them.
  options.Tickets = 0;
  return options;
}

// A finished handshake with the server's own settings.
struct TOpenExchange {
  // Runs credentials and handshake to the end inside the constructor. A fatal gtest assertion
  // returns from its function and cannot stand in a constructor, so the result is kept in Status
  // and the tests assert it before they use the session.
  explicit TOpenExchange(TMemoryServerOptions aOptions = ServerOptions(), uint32_t aProtocols = 0)
      : Server(aOptions) {
    EXPECT_EQ(Client.Acquire(aProtocols), SEC_E_OK);
    Status = Client.Handshake(Server);
  }
  TMemoryTLSServer Server;
  TSSPIClient Client;
  SECURITY_STATUS Status;
};

// Keeps the order of the parts. TLS records are numbered implicitly, so the peer can read them
// only in the order in which they were encrypted.
TBytes8 Join(const std::vector<TBytes8>& aParts) {
  TBytes8 all;
  for (const TBytes8& part : aParts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

TEST(SChannelPackage, HandshakesByVersionWithServerNameAndALPN) {
  struct {
    const char* Name;
    // 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3 on the wire. A case with 0 for both bounds, and 0
    // for Protocols, is expected to settle on TLS 1.3.
    int ServerMin, ServerMax;
    uint32_t Protocols;
    std::string ServerALPN;
    std::vector<std::string> ClientALPN;
    SECURITY_STATUS Status;
    // Left empty in the case that fails, because the loop goes on to the next case before it
    // compares them.
    std::string Version, Selected;
  } cases[] = {
      {"TLS 1.2", 0x0303, 0x0303, 0, "", {}, SEC_E_OK, "TLSv1.2", ""},
      {"TLS 1.3", 0x0304, 0x0304, 0, "", {}, SEC_E_OK, "TLSv1.3", ""},
      {"TLS 1.2 asked for", 0, 0, SP_PROT_TLS1_2_CLIENT, "", {}, SEC_E_OK, "TLSv1.2", ""},
      {"ALPN h2", 0, 0, 0, "h2", {"http/1.1", "h2"}, SEC_E_OK, "TLSv1.3", "h2"},
      {"ALPN nothing in common", 0, 0, 0, "h2", {"http/1.1"}, SEC_E_OK, "TLSv1.3", ""},
      {"TLS 1.3 only against 1.2", 0x0303, 0x0303, SP_PROT_TLS1_3_CLIENT, "", {}, SEC_E_ALGORITHM_MISMATCH, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryServerOptions options = ServerOptions();
    options.MinVersion = c.ServerMin;
    options.MaxVersion = c.ServerMax;
    options.ALPN = c.ServerALPN;
    TMemoryTLSServer server(options);
    TSSPIClient client;
    ASSERT_EQ(client.Acquire(c.Protocols), SEC_E_OK);
    EXPECT_EQ(client.Handshake(server, u"localhost", c.ClientALPN), c.Status);
    // A refused handshake has no session to ask about, so the version, attribute and data checks
    // below would have nothing to work on.
    if (c.Status != SEC_E_OK) {
      EXPECT_FALSE(server.Done);
      continue;
    }
    EXPECT_TRUE(server.Done);
    EXPECT_EQ(server.Version(), c.Version);
    EXPECT_EQ(server.ServerName(), "localhost");
    // Compared for equality, so a flag too many fails as well as one that is missing.
    EXPECT_EQ(client.Attributes, ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                     ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM);
    SecPkgContext_ApplicationProtocol alpn{};
    ASSERT_EQ(client.Table.QueryContextAttributesW(&client.Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn), SEC_E_OK);
    // ALPN without a common protocol does not fail the handshake: offering http/1.1 to a server
    // that takes h2 still ends in SEC_E_OK, with status 0 and an empty protocol instead of 1 and
    // "h2".
    EXPECT_EQ(alpn.ProtoNegoStatus, c.Selected.empty() ? 0u : 1u);
    // ProtocolId is a counted byte array, not a terminated string, so the size has to go along
    // with it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.ProtocolId), alpn.ProtocolIdSize), c.Selected);
    // Data both ways, the largest record included.
    const std::string big(SChannelMaximumMessage, 'x');
    TBytes8 record;
    ASSERT_EQ(client.Encrypt(big, record), SEC_E_OK);
    server.Feed(record);
    EXPECT_EQ(server.Received, big);
    server.Write("pong");
    SECURITY_STATUS status;
    EXPECT_EQ(client.DecryptAll(server.Take(), status), "pong");
    EXPECT_EQ(status, SEC_E_OK);
  }
}

// The server name extension carries host names only. The address target must still complete the
// handshake, just without a name for the server to see.
TEST(SChannelPackage, AddressesAreNotSentAsServerNames) {
  TMemoryTLSServer server(ServerOptions());
  TSSPIClient client;
  ASSERT_EQ(client.Acquire(), SEC_E_OK);
  ASSERT_EQ(client.Handshake(server, u"127.0.0.1"), SEC_E_OK);
  EXPECT_EQ(server.ServerName(), "");
}

TEST(SChannelPackage, StreamSizesAndTheRecordLayout) {
  TOpenExchange x;
  ASSERT_EQ(x.Status, SEC_E_OK);
  const SecPkgContext_StreamSizes sizes = x.Client.Sizes();
  // A TLS record header is five bytes: one for the content type, two for the version and two for
  // the length.
  EXPECT_EQ(sizes.cbHeader, 5u);
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  EXPECT_EQ(sizes.cbTrailer, SChannelTrailerSize);
  EXPECT_EQ(sizes.cBuffers, 4u);
  TBytes8 record;
  ASSERT_EQ(x.Client.Encrypt("hello", record), SEC_E_OK);
  // One record: its header says how long it is.
  ASSERT_GE(record.size(), 5u);
  // 23 is the content type of application data.
  EXPECT_EQ(record[0], 23);
  // The length is big-endian and leaves out the header. Bytes 3 and 4 of 0x01 and 0x02 would mean
  // 256 + 2 = 258, so a record of 263 bytes.
  EXPECT_EQ(static_cast<size_t>(record[3] << 8 | record[4]) + 5, record.size());
  // Too long for one record.
  TBytes8 none;
  // One byte over the 16384 that cbMaximumMessage announces. The call has to refuse it, not split
  // it into two records.
  EXPECT_EQ(x.Client.Encrypt(std::string(16385, 'x'), none), SEC_E_INVALID_PARAMETER);
}

// Plays a caller whose socket delivers single bytes. On SEC_E_INCOMPLETE_MESSAGE the package has
// consumed nothing, so the caller must keep its bytes and offer them again with more behind them.
TEST(SChannelPackage, RecordsCutAnywhereWaitForTheirRestAndNothingIsTakenMeanwhile) {
  for (int version : {0x0303, 0x0304}) {
    SCOPED_TRACE(version);
    TMemoryServerOptions options = ServerOptions();
    options.MaxVersion = version;
    TMemoryTLSServer server(options);
    TSSPIClient client;
    ASSERT_EQ(client.Acquire(), SEC_E_OK);
    ASSERT_EQ(client.Start(u"localhost"), SEC_I_CONTINUE_NEEDED);
    // The handshake, one byte more at a time.
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    // What has arrived and has not been consumed yet. Each call gets all of it, not just the
    // newest byte.
    TBytes8 given;
    // The round limit keeps a handshake that makes no progress from looping for good; the
    // assertion behind the loop then reports it.
    for (int round = 0; round < 4 && status == SEC_I_CONTINUE_NEEDED; ++round) {
      server.Feed(client.Output);
      const TBytes8 flight = server.Take();
      for (size_t i = 0; i < flight.size(); ++i) {
        given.push_back(flight[i]);
        status = client.Continue(given);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
          // An incomplete message must come with a hint of how much is missing, and with nothing
          // to send.
          ASSERT_GT(client.Missing, 0u);
          ASSERT_TRUE(client.Output.empty());
          continue;
        }
        ASSERT_TRUE(status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) << std::hex << status;
        // Drops what the call consumed and keeps the last Extra bytes. With 90 bytes given and
        // Extra 0 all go; with Extra 10 the first 80 go.
        given.erase(given.begin(), given.end() - client.Extra);
        // Output or SEC_E_OK means that this flight is answered. SEC_I_CONTINUE_NEEDED without
        // output only means that a record was taken in, so the next byte of the same flight
        // follows.
        if (!client.Output.empty() || status == SEC_E_OK) break;
      }
    }
    ASSERT_EQ(status, SEC_E_OK);
    // In TLS 1.3 the client's Finished goes out together with its SEC_E_OK, after the loop has
    // ended, and the server is done only once it has read it.
    server.Feed(client.Output);
    ASSERT_TRUE(server.Done);
    // Application records, one byte at a time.
    server.Write("first");
    server.Write("second");
    const TBytes8 records = server.Take();
    std::string plain;
    for (uint8_t byte : records) {
      // Each call hands over one new byte; the start of an unfinished record stays in
      // client.Pending between calls, which is why that must be empty after the last byte.
      plain += client.DecryptAll({byte}, status);
      ASSERT_TRUE(status == SEC_E_OK || status == SEC_E_INCOMPLETE_MESSAGE) << std::hex << status;
    }
    EXPECT_EQ(plain, "firstsecond");
    EXPECT_TRUE(client.Pending.empty());
  }
}

TEST(SChannelPackage, SeveralRecordsInOneBufferComeOneByOneWithTheRestAsExtra) {
  TOpenExchange x;
  ASSERT_EQ(x.Status, SEC_E_OK);
  x.Server.Write("one");
  x.Server.Write("two");
  x.Server.Write("three");
  TBytes8 buffer = x.Server.Take();
  std::string plain;
  size_t extra = 0;
  std::vector<std::string> pieces;
  while (!buffer.empty()) {
    // Decryption works in place, so it gets a copy, and buffer keeps the untouched ciphertext of
    // the records still to come.
    TBytes8 work = buffer;
    ASSERT_EQ(x.Client.Decrypt(work, plain, extra), SEC_E_OK);
    pieces.push_back(plain);
    // The last extra bytes are the records not yet read. With 75 bytes in the buffer and an extra
    // of 50, the first 25 go. An extra of 0 empties the buffer and ends the loop.
    buffer.erase(buffer.begin(), buffer.end() - extra);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(SChannelPackage, BytesBehindTheLastHandshakeMessageComeBackAsExtra) {
  // TLS 1.2: the server's Finished and its first data in one read.
  TMemoryServerOptions options = ServerOptions();
  // Under TLS 1.2 the server sends the last handshake message, so its data can directly follow it.
  // Under TLS 1.3 the client's Finished comes last.
  options.MaxVersion = 0x0303;
  TMemoryTLSServer server(options);
  TSSPIClient client;
  ASSERT_EQ(client.Acquire(), SEC_E_OK);
  ASSERT_EQ(client.Start(u"localhost"), SEC_I_CONTINUE_NEEDED);
  server.Feed(client.Output);
  ASSERT_EQ(client.Continue(server.Take()), SEC_I_CONTINUE_NEEDED);
  server.Feed(client.Output);
  ASSERT_TRUE(server.Done);
  // The server's Finished has not been taken yet, so this record queues up behind it and one Take
  // returns both.
  server.Write("early");
  const TBytes8 flight = server.Take();
  ASSERT_EQ(client.Continue(flight), SEC_E_OK);
  ASSERT_GT(client.Extra, 0u);
  SECURITY_STATUS status;
  // The tail that Extra counts is application data which the handshake call must not consume. It
  // goes to decryption, and would be lost if the caller dropped it.
  EXPECT_EQ(client.DecryptAll(TBytes8(flight.end() - client.Extra, flight.end()), status), "early");
  EXPECT_EQ(status, SEC_E_OK);
}

TEST(SChannelPackage, PostHandshakeMessagesAreTakenInWithoutEndingTheRead) {
  // TLS 1.3 session tickets in front of the data, then a key update that asks for ours.
  TMemoryServerOptions options = ServerOptions();
  // Tickets are handshake messages that arrive after the handshake and carry no plain text, so
  // reading has to pass over them to reach the data.
  options.Tickets = 3;
  TOpenExchange x(options);
  ASSERT_EQ(x.Status, SEC_E_OK);
  SECURITY_STATUS status;
  x.Server.Write("after tickets");
  EXPECT_EQ(x.Client.DecryptAll(x.Server.Take(), status), "after tickets");
  EXPECT_EQ(status, SEC_E_OK);
  x.Server.KeyUpdate();
  // The server encrypts this with its new keys, so it can be read only if the client has switched
  // its receiving keys at the key update.
  x.Server.Write("after the update");
  EXPECT_EQ(x.Client.DecryptAll(x.Server.Take(), status), "after the update");
  EXPECT_EQ(status, SEC_E_OK);
  // Our answer goes out ahead of our next record; the server reads both.
  TBytes8 record;
  ASSERT_EQ(x.Client.Encrypt("reply", record), SEC_E_OK);
  EXPECT_TRUE(x.Server.Feed(record));
  EXPECT_EQ(x.Server.Received, "reply");
  x.Server.Write("still here");
  EXPECT_EQ(x.Client.DecryptAll(x.Server.Take(), status), "still here");

  // TLS 1.2: a renegotiation request starts a new handshake. It runs on DecryptMessage (which
  // answers SEC_I_RENEGOTIATE whenever we have handshake messages to send, and still gives the
  // application data the server sends meanwhile) and InitializeSecurityContext (which hands them
  // out, SEC_E_OK at the end); messages of ours wait; no alert ever goes out.
  options.MaxVersion = 0x0303;
  TOpenExchange y(options);
  ASSERT_EQ(y.Status, SEC_E_OK);
  y.Server.Renegotiate();
  y.Server.Write("sent before our hello");
  // The request lies ahead of the data, so reading stops there with no text and the renegotiate
  // status.
  EXPECT_EQ(y.Client.DecryptAll(y.Server.Take(), status), "");
  EXPECT_EQ(status, SEC_I_RENEGOTIATE);
  // Application data is refused from the request until the new handshake is finished; the caller
  // has to encrypt it again later.
  EXPECT_EQ(y.Client.Encrypt("too early", record), SEC_E_OUT_OF_SEQUENCE);
  std::string during;
  EXPECT_EQ(y.Client.Renegotiate(y.Server, during), SEC_E_OK);
  // The waiting data may come out during the handshake or only afterwards. The empty input makes
  // DecryptAll work on what it still holds, and the joined text has to be complete either way.
  EXPECT_EQ(during + y.Client.DecryptAll({}, status), "sent before our hello");
  EXPECT_FALSE(y.Server.Failed);
  y.Server.Write("renegotiated");
  EXPECT_EQ(y.Client.DecryptAll(y.Server.Take(), status), "renegotiated");
  EXPECT_EQ(status, SEC_E_OK);
  ASSERT_EQ(y.Client.Encrypt("fine", record), SEC_E_OK);
  // Application data comes first in the output, so no handshake record (type 22) was left over to
  // go out ahead of it.
  EXPECT_EQ(record[0], 23);
  EXPECT_TRUE(y.Server.Feed(record));
  EXPECT_EQ(y.Server.Received, "fine");
  EXPECT_FALSE(y.Server.Failed);
}

TEST(SChannelPackage, ClosingAndGarbageEndTheContextWithTheirStatus) {
  SECURITY_STATUS status;
  {
    TOpenExchange x;
    ASSERT_EQ(x.Status, SEC_E_OK);
    x.Server.Write("last words");
    x.Server.Close();
    EXPECT_EQ(x.Client.DecryptAll(x.Server.Take(), status), "last words");
    EXPECT_EQ(status, SEC_I_CONTEXT_EXPIRED);
    // A complete record by its header: the length bytes 0 and 1 give 1, and 5 + 1 are the six
    // bytes here. It is thus the closed context that refuses it, not a lack of bytes.
    TBytes8 more{23, 3, 3, 0, 1, 0}, record;
    std::string plain;
    size_t extra;
    // The close itself is reported with the informational SEC_I_CONTEXT_EXPIRED, next to the last
    // data. Calls made after it get the error SEC_E_CONTEXT_EXPIRED, for reading and writing
    // alike.
    EXPECT_EQ(x.Client.Decrypt(more, plain, extra), SEC_E_CONTEXT_EXPIRED);
    EXPECT_EQ(x.Client.Encrypt("late", record), SEC_E_CONTEXT_EXPIRED);
  }
  struct {
    const char* Name;
    // Takes the second record by value and returns what arrives in its place. The overlong case
    // returns a bare header with length 0x4801 = 18433, one more than the 16384 + 2048 that TLS
    // 1.2 allows. The error must come from the header alone, without waiting for a body.
    std::function<TBytes8(TBytes8)> Spoil;
    SECURITY_STATUS Status;
  } cases[] = {
      {"unknown content type", [](TBytes8 r) { r[0] = 99; return r; }, SEC_E_ILLEGAL_MESSAGE},
      {"not version 3", [](TBytes8 r) { r[1] = 2; return r; }, SEC_E_ILLEGAL_MESSAGE},
      {"longer than any record", [](TBytes8) { return TBytes8{23, 3, 3, 0x48, 0x01}; }, SEC_E_ILLEGAL_MESSAGE},
      {"a changed byte", [](TBytes8 r) { r.back() ^= 1; return r; }, SEC_E_DECRYPT_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new exchange for each case, because the error ends the context.
    TOpenExchange x;
    ASSERT_EQ(x.Status, SEC_E_OK);
    x.Server.Write("good");
    x.Server.Write("bad");
    TBytes8 good = x.Server.Take();
    // The good record before the spoilt one still comes out.
    const size_t first = static_cast<size_t>(good[3] << 8 | good[4]) + 5;
    // Splits at the end of the first record, whose size comes from its own header, so that only
    // the second one is spoilt.
    TBytes8 bytes(good.begin(), good.begin() + first);
    const TBytes8 spoilt = c.Spoil(TBytes8(good.begin() + first, good.end()));
    bytes.insert(bytes.end(), spoilt.begin(), spoilt.end());
    EXPECT_EQ(x.Client.DecryptAll(bytes, status), "good");
    EXPECT_EQ(status, c.Status);
  }
}

TEST(SChannelPackage, AServerThatAsksForACertificateGetsTheOneGivenAfterwards) {
  TStoreRoot root;
  const TTestCertificates& c = TTestCertificates::Get();
  root.Add("MY", {c.Client, c.ClientKey});
  for (int version : {0x0303, 0x0304}) {
    for (bool give : {true, false}) {
      SCOPED_TRACE(std::to_string(version) + (give ? " with a certificate" : " without"));
      TMemoryServerOptions options = ServerOptions();
      options.MaxVersion = version;
      options.RequestCertificate = true;
      // Makes the server refuse a client that sends no certificate, which the cases without one
      // rely on.
      options.RequireCertificate = true;
      options.ClientCAPEM = ReadTextFile(c.CA);
      TMemoryTLSServer server(options);
      TSSPIClient client;
      ASSERT_EQ(client.Acquire(), SEC_E_OK);
      // An informational status, not a failure: the handshake pauses so that the caller can choose
      // a certificate, and the same context goes on afterwards.
      ASSERT_EQ(client.Handshake(server), SEC_I_INCOMPLETE_CREDENTIALS);
      // The authorities the server named.
      SecPkgContext_IssuerListInfoEx issuers{};
      ASSERT_EQ(client.Table.QueryContextAttributesW(&client.Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers), SEC_E_OK);
      ASSERT_EQ(issuers.cIssuers, 1u);
      HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
      CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
      para.cbSize = sizeof(para);
      para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
      para.cIssuer = issuers.cIssuers;
      para.rgIssuer = issuers.aIssuers;
      PCCERT_CHAIN_CONTEXT chain = CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
      // The package allocated the list, so its own function frees it. This has to wait until the
      // search is over, since para points into the list, and comes before the assertion, which
      // would leave the test without freeing it.
      client.Table.FreeContextBuffer(issuers.aIssuers);
      ASSERT_NE(chain, nullptr);
      if (give) {
        // Replaces the client's credentials while the context stays as it is. Element 0 of the
        // chain is the client certificate itself. The chain is freed before the handshake signs
        // with it, so the credentials must not depend on the chain. Without this step the
        // handshake goes on with no certificate.
        ASSERT_EQ(client.Acquire(0, chain->rgpChain[0]->rgpElement[0]->pCertContext), SEC_E_OK);
      }
      CertFreeCertificateChain(chain);
      CertCloseStore(my, 0);
      // The call goes on with what is left of the server's flight.
      SECURITY_STATUS status = client.Continue(client.Leftover);
      for (int round = 0; round < 3 && status == SEC_I_CONTINUE_NEEDED; ++round) {
        server.Feed(client.Output);
        status = client.Continue(server.Take());
      }
      // Delivers the client's last flight, which in TLS 1.3 comes with SEC_E_OK and so after the
      // loop has stopped.
      server.Feed(client.Output);
      if (give) {
        EXPECT_EQ(status, SEC_E_OK);
        EXPECT_TRUE(server.Done);
        EXPECT_TRUE(server.PeerSentCertificate());
        TBytes8 record;
        ASSERT_EQ(client.Encrypt("signed", record), SEC_E_OK);
        server.Feed(record);
        EXPECT_EQ(server.Received, "signed");
      } else {
        // Refused by the server: at once (TLS 1.2) or with its first words (TLS 1.3).
        SECURITY_STATUS read = status;
        // A TLS 1.3 client finishes before the server has judged its certificate, so the refusal
        // shows up only at the first read. In TLS 1.2 the client still waits for the server's
        // Finished and gets the error from the handshake call.
        if (status == SEC_E_OK) client.DecryptAll(server.Take(), read);
        // Error statuses are negative, while SEC_E_OK is zero and the informational ones are
        // positive, so this accepts any error.
        EXPECT_LT(read, 0);
        EXPECT_TRUE(server.Failed);
      }
    }
  }
}

TEST(SChannelPackage, WithoutManualValidationThePackageChecksTheServer) {
  const TTestCertificates& c = TTestCertificates::Get();
  struct {
    const char* Name;
    bool Trust;
    std::u16string Target;
    SECURITY_STATUS Status;
  } cases[] = {
      {"trusted", true, u"localhost", SEC_E_OK},
      {"untrusted", false, u"localhost", SEC_E_UNTRUSTED_ROOT},
      {"another name", true, u"other.example", SEC_E_WRONG_PRINCIPAL},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    // Created per case, so the authority added for one case is not there for the next.
    TStoreRoot root;
    if (t.Trust) {
      root.Add("Root", {c.CA});
    }
    TMemoryTLSServer server(ServerOptions());
    TSSPIClient client;
    // The last argument turns manual validation off, which leaves the check of chain and name to
    // the package.
    ASSERT_EQ(client.Acquire(0, nullptr, false), SEC_E_OK);
    // Each failing case has one thing wrong: the untrusted one uses the right name, and the one
    // with another name trusts the authority. The status therefore tells which check refused.
    EXPECT_EQ(client.Handshake(server, t.Target), t.Status);
  }
}

TEST(SChannelPackage, ARefusedRequestAndAMissingEngineHaveTheirStatuses) {
  TSSPIClient client;
  SCHANNEL_CRED cred{};
  // SCHANNEL_CRED_VERSION is 4, so a structure marked 3 is of a kind the package does not take.
  cred.dwVersion = 3;
  CredHandle handle;
  EXPECT_EQ(client.Table.AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                   nullptr, &cred, nullptr, nullptr, &handle, nullptr),
            SEC_E_UNKNOWN_CREDENTIALS);
  // Only the client side is offered; credentials for accepting connections are refused before any
  // structure is looked at.
  EXPECT_EQ(client.Table.AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                                   nullptr, nullptr, nullptr, nullptr, &handle, nullptr),
            SEC_E_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(client.Acquire(SP_PROT_SSL3_CLIENT), SEC_E_ALGORITHM_MISMATCH);
  // A certificate without its key proves nothing.
  {
    TStoreRoot root;
    root.Add("MY", {TTestCertificates::Get().Client});
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    // The store holds this one certificate, so finding any finds it.
    PCCERT_CONTEXT keyless = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
    EXPECT_EQ(client.Acquire(0, keyless), SEC_E_NO_CREDENTIALS);
    CertFreeCertificateContext(keyless);
    CertCloseStore(my, 0);
  }
  // The engine is shared by the whole process. Without the InstallSChannelPackage call below,
  // tests that run later would find no package either.
  SetSChannelEngine(nullptr);
  EXPECT_EQ(client.Acquire(), SEC_E_SECPKG_NOT_FOUND);
  SecPkgInfoW* info = nullptr;
  EXPECT_EQ(client.Table.QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(UNISP_NAME_W), &info), SEC_E_SECPKG_NOT_FOUND);
  InstallSChannelPackage();
  // Asserted, because info is read on the next line and would still be null after a failure.
  ASSERT_EQ(client.Table.QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(UNISP_NAME_W), &info), SEC_E_OK);
  EXPECT_EQ(WideToUtf8(info->Name), "Microsoft Unified Security Protocol Provider");
  client.Table.FreeContextBuffer(info);
}

TEST(SChannelPackage, AReaderAndAWriterShareOneContext) {
  TOpenExchange x;
  ASSERT_EQ(x.Status, SEC_E_OK);
  constexpr int kMessages = 200;
  // All incoming records are made before the writer starts, so the two threads share only the
  // client and the memory server is used by one thread.
  for (int i = 0; i < kMessages; ++i) x.Server.Write("message " + std::to_string(i) + ";");
  const TBytes8 incoming = x.Server.Take();
  // Sized in advance: the writer fills existing elements, and the vector never moves while the
  // thread runs.
  std::vector<TBytes8> outgoing(kMessages);
  std::thread writer([&] {
    // The statuses are not looked at here; a failed or damaged record shows up as a difference in
    // what the server receives at the end.
    for (int i = 0; i < kMessages; ++i) x.Client.Encrypt("answer " + std::to_string(i) + ";", outgoing[i]);
  });
  // Decrypted meanwhile through the same context (DecryptAll touches only the reader's state).
  SECURITY_STATUS status;
  const std::string read = x.Client.DecryptAll(incoming, status);
  // The writer must be finished before outgoing is read below.
  writer.join();
  EXPECT_EQ(status, SEC_E_OK);
  std::string expected, answers;
  for (int i = 0; i < kMessages; ++i) {
    expected += "message " + std::to_string(i) + ";";
    answers += "answer " + std::to_string(i) + ";";
  }
  EXPECT_EQ(read, expected);
  // Fed in the order of encryption, so the server's text matches only if reading at the same time
  // left the writer's record sequence undisturbed.
  x.Server.Feed(Join(outgoing));
  EXPECT_EQ(x.Server.Received, answers);
}
