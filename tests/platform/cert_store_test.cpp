// The certificate stores and the crypt32 stand-in over them: where the stores live, what a store
// file gives, lookup by thumbprint, the store functions' contexts and failures, PKCS#12 import,
// the client-chain search by issuer and usage, and the server-chain policy statuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/crypt32.h"
#include "platform/layer_library.h"
#include "platform/wide_text.h"
#include "tls/schannel_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::vector<uint8_t> FileBytes(const std::string& aName) {
  const std::string text = ReadTextFile(aName);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Restores an environment variable at the end of a scope.
struct TEnvironment {
  explicit TEnvironment(const char* aName) : Name(aName) {
    if (const char* value = std::getenv(aName)) Old = value, HadOld = true;
  }
  ~TEnvironment() {
    if (HadOld) setenv(Name, Old.c_str(), 1);
    else unsetenv(Name);
  }
  const char* Name;
  std::string Old;
  bool HadOld = false;
};

std::vector<uint8_t> SubjectOf(const std::string& aFile) {
  std::vector<TStoredCertificate> certificates;
  std::string key;
  CertificateCrypto()->ReadPEM(ReadTextFile(aFile), certificates, key);
  return certificates.at(0).SubjectName;
}

PCCERT_CONTEXT MemoryContext(const std::vector<std::string>& aFiles) {
  std::vector<TStoredCertificate> certificates;
  for (const std::string& file : aFiles) {
    std::vector<TStoredCertificate> some;
    std::string key;
    CertificateCrypto()->ReadPEM(ReadTextFile(file), some, key);
    certificates.insert(certificates.end(), some.begin(), some.end());
  }
  return NewMemoryCertificateContext(certificates);
}

}  // namespace

TEST(CertStoreTest, TheRootComesFromTheEnvironmentOrTheUsersDataFolder) {
  TEnvironment root(CertStoreRootVariable), data("XDG_DATA_HOME"), home("HOME");
  setenv(CertStoreRootVariable, "/some/where", 1);
  EXPECT_EQ(CertStoreRoot(), "/some/where/");
  setenv(CertStoreRootVariable, "", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(CertStoreRoot(), "/data/vrnLoadrun/certificates/");
  unsetenv(CertStoreRootVariable);
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(CertStoreRoot(), "/home/tester/.local/share/vrnLoadrun/certificates/");
  EXPECT_EQ(CertStoreFolder(cslLocalMachine, "Root"), "/home/tester/.local/share/vrnLoadrun/certificates/LocalMachine/Root/");
}

TEST(CertStoreTest, AFileGivesItsCertificatesAndItsKeyBelongsToTheFirst) {
  TStoreRoot root;
  const TTestCertificates& c = TTestCertificates::Get();
  // Leaf with its key and its authority behind it; a bundle of two without a key; no PEM at all.
  const std::string leaf = root.Add("MY", {c.Leaf, c.LeafKey, c.CA});
  ASSERT_EQ(leaf, OpenSSLThumbprint(c.Leaf));
  WriteTextFile(CertStoreFolder(cslCurrentUser, "MY") + "zz-bundle.crt", ReadTextFile(c.Client) + ReadTextFile(c.Stranger));
  WriteTextFile(CertStoreFolder(cslCurrentUser, "MY") + "notes.pem", "nothing here\n");
  WriteTextFile(CertStoreFolder(cslCurrentUser, "MY") + "ignored.txt", ReadTextFile(c.Client));

  std::vector<TStoredCertificate> certificates;
  ASSERT_TRUE(ReadCertificateStore(cslCurrentUser, "my", certificates));
  ASSERT_EQ(certificates.size(), 4u);
  EXPECT_EQ(certificates[0].Thumbprint, leaf);
  EXPECT_NE(certificates[0].PrivateKeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(certificates[0].ChainPEM, certificates[1].CertificatePEM);
  EXPECT_EQ(certificates[1].Thumbprint, OpenSSLThumbprint(c.CA));
  EXPECT_TRUE(certificates[1].PrivateKeyPEM.empty());
  EXPECT_EQ(certificates[2].Thumbprint, OpenSSLThumbprint(c.Client));
  EXPECT_EQ(certificates[3].Thumbprint, OpenSSLThumbprint(c.Stranger));
  EXPECT_TRUE(certificates[2].PrivateKeyPEM.empty());
  EXPECT_EQ(certificates[0].IssuerName, certificates[1].SubjectName);

  // Found by thumbprint in any case, with the separators tools print.
  std::string spaced;
  for (size_t i = 0; i < leaf.size(); i += 2) spaced += (i ? ":" : "") + LowerCase(leaf.substr(i, 2));
  for (const std::string& wanted : {leaf, LowerCase(leaf), spaced}) {
    TStoredCertificate found;
    ASSERT_TRUE(FindStoredCertificate("MY", wanted, found)) << wanted;
    EXPECT_EQ(found.DER, certificates[0].DER);
    EXPECT_EQ(found.PrivateKeyPEM, certificates[0].PrivateKeyPEM);
  }
  TStoredCertificate found;
  for (const std::string& wanted : {leaf.substr(1), leaf + "0", std::string(40, '0'), std::string(40, 'g')})
    EXPECT_FALSE(FindStoredCertificate("MY", wanted, found)) << wanted;
  EXPECT_FALSE(FindStoredCertificate("CA", leaf, found));
  EXPECT_FALSE(FindStoredCertificate("MY", leaf, found, cslLocalMachine));
  EXPECT_FALSE(FindStoredCertificate("../CurrentUser/MY", leaf, found));

  // Only the owner may read what may hold keys.
  struct stat info {};
  ASSERT_EQ(stat((CertStoreFolder(cslCurrentUser, "MY") + leaf + ".pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(CertStoreFolder(cslCurrentUser, "MY").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(AddStoredCertificate(cslCurrentUser, "MY", "no certificate"), "");
}

TEST(CertStoreTest, StoresOpenFindAndOutliveTheirClose) {
  TStoreRoot root;
  const TTestCertificates& c = TTestCertificates::Get();
  // "MY" opens empty without its folder; a system store opened as existing does not.
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  EXPECT_EQ(CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr), nullptr);
  // A system store sees what is added while it is open.
  root.Add("MY", {c.Client, c.ClientKey});
  PCCERT_CONTEXT added = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(StoredCertificateOf(added)->Thumbprint, OpenSSLThumbprint(c.Client));
  CertFreeCertificateContext(added);
  EXPECT_TRUE(CertCloseStore(my, 0));
  const uint32_t flags = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG;
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, flags, u"CA"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const std::string leaf = root.Add("MY", {c.Leaf, c.LeafKey});
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, flags, u"MY");
  ASSERT_NE(store, nullptr);
  const std::u16string hex = Utf8ToWide(leaf);
  uint8_t hash[20];
  uint32_t size = sizeof(hash);
  ASSERT_TRUE(CryptStringToBinaryW(hex.c_str(), 40, CRYPT_STRING_HEX, hash, &size, nullptr, nullptr));
  ASSERT_EQ(size, 20u);
  CRYPT_HASH_BLOB blob{size, hash};
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->hCertStore, store);
  EXPECT_EQ(StoredCertificateOf(found)->Thumbprint, leaf);
  // The search goes on behind the context it is given (and frees it).
  PCCERT_CONTEXT next = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob,
                                                   CertDuplicateCertificateContext(found));
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  int any = 0;
  for (PCCERT_CONTEXT all = nullptr;
       (all = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, all)) != nullptr;)
    ++any;
  EXPECT_EQ(any, 2);
  // A context keeps its store's certificates after the store is closed.
  EXPECT_TRUE(CertCloseStore(store, 0));
  EXPECT_EQ(StoredCertificateOf(found)->Thumbprint, leaf);
  EXPECT_EQ(std::vector<uint8_t>(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded),
            StoredCertificateOf(found)->DER);
  EXPECT_TRUE(CertFreeCertificateContext(found));
  EXPECT_FALSE(CertCloseStore(nullptr, 0));
}

TEST(CertStoreTest, HexTextBecomesBytes) {
  struct {
    const char16_t* Text;
    bool Ok;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {u"0A1b", true, {0x0A, 0x1B}},
      {u"0a 1B\r\n", true, {0x0A, 0x1B}},
      {u"", true, {}},
      {u"0A1", false, {}},
      {u"0G", false, {}},
      {u"0 A", false, {}},
  };
  for (const auto& c : cases) {
    uint32_t size = 0;
    EXPECT_EQ(CryptStringToBinaryW(c.Text, 0, CRYPT_STRING_HEX, nullptr, &size, nullptr, nullptr), c.Ok)
        << WideToUtf8(c.Text);
    if (!c.Ok) continue;
    std::vector<uint8_t> bytes(size);
    ASSERT_TRUE(CryptStringToBinaryW(c.Text, 0, CRYPT_STRING_HEX, bytes.data(), &size, nullptr, nullptr));
    EXPECT_EQ(bytes, c.Bytes);
  }
  uint8_t small[1];
  uint32_t size = sizeof(small);
  EXPECT_FALSE(CryptStringToBinaryW(u"0A0B", 0, CRYPT_STRING_HEX, small, &size, nullptr, nullptr));
  EXPECT_EQ(size, 2u);
}

TEST(CertStoreTest, PFXFilesImportWithTheirPasswordOrWithout) {
  TStoreRoot root;
  const TMoreCertificates& m = TMoreCertificates::Get();
  struct {
    const char* Name;
    std::string File;
    const char16_t* Password;
    bool Ok;
  } cases[] = {
      {"right password", m.ClientPFX, u"secret", true},
      {"wrong password", m.ClientPFX, u"wrong", false},
      {"none where one is set", m.ClientPFX, nullptr, false},
      {"empty file password, empty given", m.OpenPFX, u"", true},
      {"empty file password, none given", m.OpenPFX, nullptr, true},
      {"not a PFX file", TTestCertificates::Get().Client, u"", false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data = FileBytes(c.File);
    CRYPT_DATA_BLOB blob{static_cast<uint32_t>(data.size()), data.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, c.Password, 0);
    EXPECT_EQ(store != nullptr, c.Ok) << c.Name;
    if (!store) continue;
    PCCERT_CONTEXT first = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(first, nullptr) << c.Name;
    EXPECT_EQ(StoredCertificateOf(first)->Thumbprint, OpenSSLThumbprint(TTestCertificates::Get().Client)) << c.Name;
    EXPECT_FALSE(StoredCertificateOf(first)->PrivateKeyPEM.empty()) << c.Name;
    CertFreeCertificateContext(first);
    CertCloseStore(store, 0);
  }
}

TEST(CertStoreTest, ClientChainsAreFoundByIssuerAndUsage) {
  TStoreRoot root;
  const TTestCertificates& c = TTestCertificates::Get();
  const TMoreCertificates& m = TMoreCertificates::Get();
  // In name order: the client certificate, one for server use only, one without its key, and
  // a stranger that issued itself; the authority sits in CA.
  const std::string client = root.Add("MY", {c.Client, c.ClientKey});
  root.Add("MY", {m.ServerOnly, m.ServerOnlyKey});
  root.Add("MY", {c.Leaf});
  const std::string stranger = root.Add("MY", {c.Stranger, c.StrangerKey});
  root.Add("CA", {c.CA});
  HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(my, nullptr);
  auto search = [&](std::vector<std::vector<uint8_t>> aIssuers) {
    std::vector<CERT_NAME_BLOB> blobs;
    for (auto& issuer : aIssuers) blobs.push_back({static_cast<uint32_t>(issuer.size()), issuer.data()});
    CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
    para.cbSize = sizeof(para);
    para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    para.cIssuer = static_cast<uint32_t>(blobs.size());
    para.rgIssuer = blobs.data();
    std::vector<std::string> found;
    for (PCCERT_CHAIN_CONTEXT chain = nullptr;
         (chain = CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain)) != nullptr;) {
      found.push_back(StoredCertificateOf(chain->rgpChain[0]->rgpElement[0]->pCertContext)->Thumbprint);
      EXPECT_EQ(chain->rgpChain[0]->cElement, found.back() == client ? 2u : 1u);
    }
    return found;
  };
  // Sorted by file name, which is the thumbprint: compare as sets.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(search({SubjectOf(c.CA)}), std::vector<std::string>{client});
  EXPECT_EQ(search({SubjectOf(c.Stranger)}), std::vector<std::string>{stranger});
  EXPECT_EQ(sorted(search({})), sorted({client, stranger}));
  EXPECT_TRUE(search({SubjectOf(c.Client)}).empty());
  CertCloseStore(my, 0);
}

TEST(CertStoreTest, ServerChainsGetThePolicyStatusOfWhatIsWrong) {
  const TTestCertificates& c = TTestCertificates::Get();
  const TMoreCertificates& m = TMoreCertificates::Get();
  struct {
    const char* Name;
    std::vector<std::string> Chain;
    bool TrustCA;
    const char16_t* Server;
    uint32_t Status;
  } cases[] = {
      {"trusted, by name", {c.Leaf}, true, u"localhost", 0},
      {"trusted, by address", {c.Leaf}, true, u"127.0.0.1", 0},
      {"trusted, no name to check", {c.Leaf}, true, nullptr, 0},
      {"another name", {c.Leaf}, true, u"other.example", CERT_E_CN_NO_MATCH},
      {"an address it does not carry", {c.LocalhostOnly}, true, u"127.0.0.1", CERT_E_CN_NO_MATCH},
      {"self-signed", {c.Stranger}, true, u"localhost", CERT_E_UNTRUSTEDROOT},
      {"untrusted root sent along", {c.Leaf, c.CA}, false, u"localhost", CERT_E_UNTRUSTEDROOT},
      {"issuer unknown", {c.Leaf}, false, u"localhost", CERT_E_CHAINING},
      {"expired", {m.Expired}, true, u"localhost", CERT_E_EXPIRED},
      {"for clients only", {c.Client}, true, nullptr, CERT_E_WRONG_USAGE},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    TStoreRoot root;
    if (t.TrustCA) root.TrustTestCA();
    PCCERT_CONTEXT leaf = MemoryContext(t.Chain);
    ASSERT_NE(leaf, nullptr);
    const char* usages[] = {szOID_PKIX_KP_SERVER_AUTH, szOID_SERVER_GATED_CRYPTO, szOID_SGC_NETSCAPE};
    CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_OR, {3, usages}}};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr, &chain));
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), AUTHTYPE_SERVER, 0, t.Server};
    CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status{sizeof(status), 0xFFFFFFFF, 0, 0, nullptr};
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
    EXPECT_EQ(status.dwError, t.Status);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
  }
}

TEST(CertStoreTest, TheLibraryExportsWhatTheClientLooksUp) {
  HMODULE crypt32 = LoadLayerLibrary("crypt32.dll");
  ASSERT_NE(crypt32, nullptr);
  for (const char* name : {"CertOpenSystemStoreW", "CertOpenStore", "CertCloseStore", "CertFindCertificateInStore",
                           "CertFindChainInStore", "CertGetCertificateChain", "CertVerifyCertificateChainPolicy",
                           "CertFreeCertificateChain", "CertFreeCertificateContext", "PFXImportCertStore",
                           "CryptStringToBinaryW"})
    EXPECT_NE(GetLayerProc(crypt32, name), nullptr) << name;
  FreeLayerLibrary(crypt32);
}
