// TLS options, the context and its loaders: the Method/SSLVersions coupling, the ALPN wire list
// and its bounded parse, the certificate files a context loads or refuses (with the library's
// error queue left clean on success), the protocol switches as the library sees them, and the
// views on a certificate.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "rtl/datetime.h"
#include "tls/openssl_api.h"
#include "tls/ssl_context.h"
#include "tls/ssl_loaders.h"
#include "tls/x509.h"
#include "tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// One options object runs through the whole test, so each setter has to replace what the previous
// one left, and the copy at the end takes the state built up by then.
TEST(SSLOptions, MethodAndVersionsFollowEachOther) {
  TIdSSLOptions options;
  EXPECT_EQ(options.Method(), sslvTLSv1);
  EXPECT_EQ(options.SSLVersions(), TIdSSLVersions{sslvTLSv1});
  // Set goes in; Method and Kept are what must read back. One version becomes the Method itself,
  // several make it sslvSSLv23. That value is a wildcard and not a version of its own: beside
  // sslvTLSv1_3 it drops out of the kept set, leaving {sslvTLSv1_3}, and alone it widens to
  // AllSSLVersions().
  struct {
    TIdSSLVersions Set;
    TIdSSLVersion Method;
    TIdSSLVersions Kept;
  } cases[] = {
      {{sslvTLSv1_2}, sslvTLSv1_2, {sslvTLSv1_2}},
      {{sslvTLSv1_2, sslvTLSv1_3}, sslvSSLv23, {sslvTLSv1_2, sslvTLSv1_3}},
      {{sslvSSLv23, sslvTLSv1_3}, sslvSSLv23, {sslvTLSv1_3}},
      {{sslvSSLv23}, sslvSSLv23, AllSSLVersions()},
  };
  for (const auto& c : cases) {
    options.SetSSLVersions(c.Set);
    EXPECT_EQ(options.Method(), c.Method);
    EXPECT_EQ(options.SSLVersions(), c.Kept);
  }
  options.SetMethod(sslvSSLv23);
  EXPECT_EQ(options.SSLVersions(), AllSSLVersions());
  options.CertFile = "c.pem";
  options.VerifyMode = {sslvrfPeer};
  TIdSSLOptions copy;
  copy.Assign(&options);
  EXPECT_EQ(copy.CertFile, "c.pem");
  EXPECT_EQ(copy.Method(), sslvSSLv23);
  EXPECT_EQ(copy.VerifyMode, TIdSSLVerifyModeSet{sslvrfPeer});
  // A source of an unrelated class must raise instead of leaving the copy silently unchanged.
  TStringList other;
  EXPECT_THROW(copy.Assign(&other), EConvertError);
}

// On the wire each name follows one byte holding its length. The empty name must be left out when
// the list is built, since a zero length byte would end the list for the parser, as the second
// case below shows.
TEST(ALPN, TheWireListAndItsParseStayWithinTheirBytes) {
  TStringList names;
  names.Add("h2");
  names.Add("");
  names.Add("http/1.1");
  EXPECT_EQ(ALPNWireList(&names), std::string("\x02h2\x08http/1.1"));
  // Whole is the parser's return value. A zero length byte ends the list without an error, so in
  // the second case the h2 after it is not reported. In the third, h2 takes 3 of the 12 bytes,
  // then a length of 9 meets only 8 remaining bytes: the result is false, but h2 stays in the
  // list.
  struct {
    std::string Wire;
    std::vector<std::string> Names;
    bool Whole;
  } cases[] = {
      {std::string("\x02h2\x08http/1.1"), {"h2", "http/1.1"}, true},
      {std::string("\x00\x02h2", 4), {}, true},
      // A length byte that runs past the offer: nothing past its end is read.
      {std::string("\x02h2\x09http/1.1"), {"h2"}, false},
      {std::string("\xff", 1), {}, false},
  };
  for (const auto& c : cases) {
    TStringList parsed;
    // The offer sits at the end of a larger buffer, so a read past it would see these bytes.
    const std::string buffer = c.Wire + "\x05zzzzz";
    // Only the size of Wire is passed, not that of the buffer. A parser that believed the length 9
    // would return http/1.1 with the \x05 byte behind it, and the comparison of names would show
    // it.
    EXPECT_EQ(ParseALPNList(reinterpret_cast<const unsigned char*>(buffer.data()),
                            static_cast<unsigned int>(c.Wire.size()), &parsed),
              c.Whole);
    std::vector<std::string> got;
    for (int i = 0; i < parsed.Count(); ++i) got.push_back(parsed.Strings(i));
    EXPECT_EQ(got, c.Names);
  }
}

TEST(SSLContext, LoadsCertificateFilesOrSaysWhichFailed) {
  const TTestCertificates& certs = TTestCertificates::Get();
  struct {
    const char* Name;
    // An empty file name means that this part is not loaded, so a case can fail on one file alone.
    // Password does not go to the context directly; the helper hands it over when asked.
    std::string Root, Cert, Key, Password;
    std::string Error;  // empty: loads
  } cases[] = {
      // The program's single file: certificate, key and root in one.
      {"vrn.pem", certs.VrnPem, certs.VrnPem, certs.VrnPem, "", ""},
      {"chain", certs.CA, certs.Chain, certs.LeafKey, "", ""},
      {"PKCS#12 with a capital extension", "", certs.PFX, certs.PFX, "secret", ""},
      {"PKCS#12 with a wrong password", "", certs.Leaf, certs.PFX, "wrong", "Could not load key, check password."},
      {"corrupt chain", "", certs.CorruptChain, certs.LeafKey, "", "Could not load certificate."},
      {"missing certificate", "", certs.Dir + "none.pem", certs.LeafKey, "", "Could not load certificate."},
      {"key of another certificate", "", certs.Leaf, certs.ClientKey, "", "Could not load key, check password."},
      {"missing root", certs.Dir + "none.pem", "", "", "", "Could not load root certificate."},
  };
  // The context reaches its surroundings through this interface. Here only AskPassword matters: it
  // supplies the PKCS#12 password, which is how the right and the wrong password lead to different
  // outcomes. The other methods are neutral answers.
  struct THelper : TObject, IIdSSLOpenSSLCallbackHelper {
    std::string Password;
    std::string AskPassword(bool) override { return Password; }
    void ReportStatus(ossl::SSL*, Integer, Integer, const std::string&) override {}
    bool CheckPeer(TIdX509*, bool AOk, Integer, Integer) override { return AOk; }
    TIdSSLIOHandlerSocketOpenSSL* OwningHandler() override { return nullptr; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the context, so it is destroyed after it and the Parent pointer stays valid
    // for the context's whole life.
    THelper helper;
    helper.Password = c.Password;
    TIdSSLContext context;
    context.Parent = &helper;
    context.Method = sslvSSLv23;
    context.RootCertFile = c.Root;
    context.CertFile = c.Cert;
    context.KeyFile = c.Key;
    if (c.Error.empty()) {
      EXPECT_NO_THROW(context.PrepareContext(sslCtxServer));
      EXPECT_NE(context.Context(), nullptr);
      // OpenSSL keeps errors in a queue per thread, and SSL_get_error consults it. An entry left
      // behind by a successful load could make a later, healthy read or write look like a failure.
      EXPECT_EQ(ossl::ERR_peek_error(), 0ul) << OpenSSLErrorText(ossl::ERR_peek_error());
    } else {
      ExpectRaisesStartingWith([&] { context.PrepareContext(sslCtxServer); }, c.Error);
    }
    // A refused file may leave entries in the queue; without this the next case that loads would
    // find them in its own check.
    ossl::ERR_clear_error();
  }
}

TEST(SSLContext, ProtocolSwitchesReachTheLibrary) {
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  using TGetOptions = uint64_t (*)(const ossl::SSL_CTX*);
  // The options are read with the library's own function, looked up in the loaded library, so the
  // test sees what arrived there and not what the context believes it set. The library must be
  // loaded first for the handle to be usable.
  auto getOptions = reinterpret_cast<TGetOptions>(dlsym(GetSSLLibraryHandle(), "SSL_CTX_get_options"));
  ASSERT_NE(getOptions, nullptr);
  const uint64_t tls10 = ossl::SSL_OP_NO_TLSv1, tls11 = ossl::SSL_OP_NO_TLSv1_1, tls12 = ossl::SSL_OP_NO_TLSv1_2;
  // The SSL_OP_NO_ bits switch a protocol off, so Set lists protocols that must be disabled and
  // Clear those that must stay enabled. With only sslvTLSv1_2 chosen, the bits for 1.0 and 1.1
  // must be on and the one for 1.2 off. Other bits are masked out.
  struct {
    TIdSSLVersions Versions;
    uint64_t Set, Clear;
  } cases[] = {
      {{sslvTLSv1_2}, tls10 | tls11, tls12},
      {{sslvTLSv1_2, sslvTLSv1_3}, tls10 | tls11, tls12},
      {AllSSLVersions(), 0, tls10 | tls11 | tls12},
  };
  for (const auto& c : cases) {
    TIdSSLOptions options;
    options.SetSSLVersions(c.Versions);
    TIdSSLContext context;
    context.Mode = sslmServer;
    context.Method = options.Method();
    context.SSLVersions = options.SSLVersions();
    context.PrepareContext(sslCtxServer);
    const uint64_t got = getOptions(context.Context());
    EXPECT_EQ(got & c.Set, c.Set);
    EXPECT_EQ(got & c.Clear, 0u);
    // Without this option OpenSSL 3 reports a peer that closes the connection without a
    // close_notify as a protocol error instead of an end of data.
    EXPECT_NE(got & ossl::SSL_OP_IGNORE_UNEXPECTED_EOF, 0u);
  }
}

TEST(SSLLoaders, ClientCANamesAreDistinct) {
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  ossl::OPENSSL_STACK* names = LoadClientCAFile(TTestCertificates::Get().TwoCAs);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(ossl::OPENSSL_sk_num(names), 1);
  // Reading PEM blocks until none is left ends with a "no start line" error in the queue; the
  // loader has to remove it, as that is the normal end of the file.
  EXPECT_EQ(ossl::ERR_peek_error(), 0ul);
  // The caller owns the returned stack and its names: this frees each name and then the stack.
  ossl::OPENSSL_sk_pop_free(names, reinterpret_cast<ossl::OPENSSL_sk_freefunc>(ossl::X509_NAME_free));
  EXPECT_EQ(LoadClientCAFile(TTestCertificates::Get().Dir + "none.pem"), nullptr);
  ossl::ERR_clear_error();
}

// UTCTime has a two-digit year: below 50 it belongs to 20xx, otherwise to 19xx, so 49 gives 2049
// and 50 gives 1950. GeneralizedTime carries four digits. The refused texts lack the closing Z,
// hold a letter among the digits, or name month 13.
TEST(X509, TimeTextsDecode) {
  struct {
    std::string Text;
    bool Generalized;
    bool Ok;
    int Year, Month, Day;
  } cases[] = {
      {"300101000000Z", false, true, 2030, 1, 1},  {"490615120000Z", false, true, 2049, 6, 15},
      {"500615120000Z", false, true, 1950, 6, 15}, {"30010100000", false, false, 0, 0, 0},
      {"3001010000a0Z", false, false, 0, 0, 0},    {"20810301103000Z", true, true, 2081, 3, 1},
      {"301301000000Z", false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TDateTime value = 0;
    ASSERT_EQ(DecodeX509Time(c.Text, c.Generalized, value), c.Ok);
    if (!c.Ok) continue;
    int year, month, day;
    // The decoded value is local time, so it is turned back to UTC before comparing. Five hours
    // west of UTC, 300101000000Z decodes to 19:00 on 31 December 2029, and the date alone would be
    // wrong.
    DecodeDate(LocalToUTC(value), year, month, day);
    EXPECT_EQ(year, c.Year);
    EXPECT_EQ(month, c.Month);
    EXPECT_EQ(day, c.Day);
  }
  TDateTime midnight = 0;
  ASSERT_TRUE(DecodeX509Time("300101000000Z", false, midnight));
  // The loop compares dates only; this one compares the whole value, time of day included.
  EXPECT_EQ(LocalToUTC(midnight), EncodeDate(2030, 1, 1));
}

// The views against what the openssl tool says of the same certificates.
TEST(X509, CertificateViewsMatchTheTool) {
  const TTestCertificates& certs = TTestCertificates::Get();
  ASSERT_TRUE(EnsureOpenSSLLoaded());
  auto load = [](const std::string& aFile) {
    const std::string pem = ReadTextFile(aFile);
    // The BIO reads straight from pem without copying it, so pem must live until the certificate
    // is parsed.
    ossl::BIO* bio = ossl::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    ossl::X509* cert = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ossl::BIO_free(bio);
    return std::make_unique<TIdX509>(cert, true);
  };
  auto leaf = load(certs.Leaf);
  // X.509 counts versions from zero: 2 stands for version 3.
  EXPECT_EQ(leaf->Version(), 2);
  EXPECT_EQ(leaf->Subject()->OneLine(), "/CN=localhost");
  EXPECT_EQ(leaf->Issuer()->OneLine(), "/CN=vrn test CA");
  // Eight digits also when the hash starts with zeros, as the tool prints it.
  EXPECT_EQ(leaf->Subject()->HashAsString().size(), 8u);
  EXPECT_EQ(leaf->Subject()->HashAsString(), Trim(RunOpenSSL({"x509", "-in", certs.Leaf, "-noout", "-subject_hash"})));
  EXPECT_EQ(leaf->SigInfo()->SigTypeAsString(), "ecdsa-with-SHA256");
  std::string fingerprint = RunOpenSSL({"x509", "-in", certs.Leaf, "-noout", "-fingerprint", "-sha256"});
  // The tool prints a label, an equals sign and upper-case pairs; the view gives the pairs alone
  // in lower case, with the same colons.
  fingerprint = LowerCase(Trim(fingerprint.substr(fingerprint.find('=') + 1)));
  EXPECT_EQ(leaf->Fingerprints()->SHA256AsString(), fingerprint);
  std::string serial = Trim(RunOpenSSL({"x509", "-in", certs.Leaf, "-noout", "-serial"}));
  serial = LowerCase(serial.substr(serial.find('=') + 1));
  EXPECT_EQ(StringReplace(leaf->SerialNumber(), ":", "", {rfReplaceAll}), serial);
  EXPECT_GT(leaf->notAfter(), leaf->notBefore());
  EXPECT_GT(leaf->notBefore(), EncodeDate(2020, 1, 1));
  EXPECT_FALSE(leaf->DisplayInfo()->Text().empty());
  // Valid past 2050: the end date is GeneralizedTime.
  auto far = load(certs.FarFuture);
  EXPECT_GT(far->notAfter(), EncodeDate(2070, 1, 1));
}

}  // namespace
