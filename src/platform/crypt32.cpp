/*
 * Implements a set of Windows certificate store and chain calls over certificates that
 * ReadCertificateStore and the CertificateCrypto provider deliver. Stores, contexts and chains are
 * heap objects behind public handles and records, and a magic number tells the kinds apart. A
 * search takes a snapshot of a store's content, contexts point into that snapshot, and a chain
 * owns one context per element. The usual path is to open or import a store, find a certificate in
 * it, build its chain with CertGetCertificateChain and judge that with
 * CertVerifyCertificateChainPolicy. Results must go back through the matching close or free call.
 */
#include "platform/crypt32.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/layer_library.h"
#include "platform/wide_text.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

constexpr uint32_t kStoreMagic = 0x53544F52;    // "STOR"
constexpr uint32_t kContextMagic = 0x43455254;  // "CERT"
constexpr uint32_t kChainMagic = 0x4348414E;    // "CHAN"
// Chains go no deeper than this: a loop of certificates that name each other ends here.
constexpr size_t kMaxChainLength = 10;

using TSnapshot = std::shared_ptr<const std::vector<TStoredCertificate>>;

// A store's content is a snapshot: a system store reads its folder afresh when a search starts
// (so it sees what was added since, as a system store does), while the contexts found earlier
// keep the snapshot they point into.
struct TStoreObject {
  uint32_t Magic = kStoreMagic;
  // Starts at 1 for the opener, whose share CertCloseStore gives back. Each context adds one more,
  // so a closed store lives on until its last context is freed.
  std::atomic<int> Refs{1};
  bool System = false;
  TCertStoreLocation Location = cslCurrentUser;
  std::string Name;
  std::mutex Lock;
  // Never null, so the result of Current needs no check. A list is not changed once it is here: an
  // update replaces the pointer and leaves earlier holders their old list.
  TSnapshot Content = std::make_shared<std::vector<TStoredCertificate>>();

  TSnapshot Current() {
    std::lock_guard<std::mutex> g(Lock);
    return Content;
  }
  // The content for a new search: read again for a system store.
  TSnapshot Fresh() {
    if (System) {
      // The folder is read into a new list without the lock; only the swap is guarded. The guard
      // ends with this block, before Current locks the same mutex, which is not recursive and must
      // not be locked twice by one thread.
      auto certificates = std::make_shared<std::vector<TStoredCertificate>>();
      ReadCertificateStore(Location, Name, *certificates);
      std::lock_guard<std::mutex> g(Lock);
      Content = std::move(certificates);
    }
    return Current();
  }
};

struct TContextObject {
  CERT_CONTEXT Public;  // first: a PCCERT_CONTEXT points here
  uint32_t Magic = kContextMagic;
  std::atomic<int> Refs{1};
  TStoreObject* Store;
  // Keeps the certificate's bytes alive: Public.pbCertEncoded points into this list, even after
  // the store has moved on to a newer one.
  TSnapshot Content;
  size_t Index;
};

// A certificate of some store on the way up a chain.
struct TChainLink {
  TStoreObject* Store;
  TSnapshot Content;
  size_t Index;
  const TStoredCertificate& Certificate() const { return (*Content)[Index]; }
};

// A chain has one owner and no reference count. Its public records are linked by raw pointers into
// this same object, so it must not be copied or moved once NewChain has filled it.
struct TChainObject {
  CERT_CHAIN_CONTEXT Public;  // first: a PCCERT_CHAIN_CONTEXT points here
  uint32_t Magic = kChainMagic;
  CERT_SIMPLE_CHAIN Simple{};
  CERT_SIMPLE_CHAIN* SimpleList[1]{};
  std::vector<CERT_CHAIN_ELEMENT> Elements;
  std::vector<CERT_CHAIN_ELEMENT*> ElementList;
  // What the policy check needs: the certificates that may serve as intermediates, the trusted
  // ones of the Root stores, and whether server use was asked for.
  std::vector<TStoredCertificate> Intermediates;
  std::vector<TStoredCertificate> Roots;
  bool ServerUsage = false;
  // Where a search in a store goes on from.
  TStoreObject* FoundIn = nullptr;
  TSnapshot FoundContent;
  size_t FoundIndex = 0;
};

TStoreObject* StoreOf(HCERTSTORE AStore) {
  auto* store = static_cast<TStoreObject*>(AStore);
  return store && store->Magic == kStoreMagic ? store : nullptr;
}

// Gives null for a null pointer or a wrong magic. The magic lies behind the public record, so the
// pointer must be one that NewContext made, not a CERT_CONTEXT the caller filled in.
TContextObject* ContextOf(PCCERT_CONTEXT AContext) {
  // Standard layout: the public record is the object's first member.
  auto* context = reinterpret_cast<TContextObject*>(const_cast<CERT_CONTEXT*>(AContext));
  return context && context->Magic == kContextMagic ? context : nullptr;
}

TChainObject* ChainOf(PCCERT_CHAIN_CONTEXT AChain) {
  auto* chain = reinterpret_cast<TChainObject*>(const_cast<CERT_CHAIN_CONTEXT*>(AChain));
  return chain && chain->Magic == kChainMagic ? chain : nullptr;
}

void AddStoreRef(TStoreObject* AStore) { AStore->Refs.fetch_add(1, std::memory_order_relaxed); }

// The acquire-release decrement makes other holders' writes visible to the thread that deletes.
// AddStoreRef can be relaxed because whoever adds a share already has one that keeps the store
// alive.
void ReleaseStore(TStoreObject* AStore) {
  if (AStore->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    AStore->Magic = 0;
    delete AStore;
  }
}

// Keeps a store alive across a call that frees the caller's previous result (which may hold
// the store's last reference).
struct TStoreRef {
  explicit TStoreRef(TStoreObject* AStore) : Store(AStore) {
    if (Store) AddStoreRef(Store);
  }
  ~TStoreRef() {
    if (Store) ReleaseStore(Store);
  }
  TStoreRef(const TStoreRef&) = delete;
  TStoreRef& operator=(const TStoreRef&) = delete;
  TStoreObject* Store;
};

// AIndex must lie within AContent. The new context starts with one reference, the caller's, and
// holds a share of the store that CertFreeCertificateContext drops along with the last reference.
PCCERT_CONTEXT NewContext(TStoreObject* AStore, const TSnapshot& AContent, size_t AIndex) {
  auto* context = new TContextObject;
  AddStoreRef(AStore);
  context->Store = AStore;
  context->Content = AContent;
  context->Index = AIndex;
  const TStoredCertificate& certificate = (*AContent)[AIndex];
  context->Public.dwCertEncodingType = X509_ASN_ENCODING;
  // Never written through: the record's field is not const.
  context->Public.pbCertEncoded = const_cast<uint8_t*>(certificate.DER.data());
  context->Public.cbCertEncoded = static_cast<uint32_t>(certificate.DER.size());
  context->Public.pCertInfo = nullptr;
  // Lent without a share of its own: the handle is good for as long as the context lives.
  context->Public.hCertStore = AStore;
  return &context->Public;
}

// AMustExist decides whether a store that can't be read is an error. Without it the result is
// never null, which TChainPool relies on when it stores the pointers unchecked.
TStoreObject* OpenFolderStore(TCertStoreLocation ALocation, const std::string& AName, bool AMustExist) {
  auto store = std::make_unique<TStoreObject>();
  store->System = true;
  store->Location = ALocation;
  store->Name = AName;
  auto certificates = std::make_shared<std::vector<TStoredCertificate>>();
  if (!ReadCertificateStore(ALocation, AName, *certificates) && AMustExist) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  store->Content = std::move(certificates);
  return store.release();
}

TStoreObject* NewMemoryStore(std::vector<TStoredCertificate> ACertificates) {
  auto* store = new TStoreObject;
  store->Content = std::make_shared<std::vector<TStoredCertificate>>(std::move(ACertificates));
  return store;
}

// The stores a chain may climb through besides a certificate's own: CA and Root of both
// locations. The Root ones are also the trusted ones.
struct TChainPool {
  std::vector<TStoreObject*> Intermediate;
  std::vector<TStoreObject*> Root;
  TChainPool() {
    // The four folders are read once per pool. ClimbChain and CertGetCertificateChain then ask for
    // Current and not Fresh, so one call sees the same lists from start to end.
    for (TCertStoreLocation location : {cslCurrentUser, cslLocalMachine}) {
      Intermediate.push_back(OpenFolderStore(location, "CA", false));
      Root.push_back(OpenFolderStore(location, "Root", false));
    }
  }
  // Drops only the pool's own shares. The contexts of a chain hold theirs, so a chain outlives the
  // pool it was built from.
  ~TChainPool() {
    for (TStoreObject* store : Intermediate) ReleaseStore(store);
    for (TStoreObject* store : Root) ReleaseStore(store);
  }
  TChainPool(const TChainPool&) = delete;
  TChainPool& operator=(const TChainPool&) = delete;
};

// The chain of AStart: itself, then issuer after issuer from AOwn and the pool, until a
// certificate that issued itself, one whose issuer is in none of them, or the depth limit.
std::vector<TChainLink> ClimbChain(const TChainLink& AStart, const TChainPool& APool) {
  std::vector<TChainLink> links{AStart};
  // The order is the precedence, because findIssuer takes the first match: the certificate's own
  // store, then CA for user and machine, then Root for user and machine.
  std::vector<std::pair<TStoreObject*, TSnapshot>> stores{{AStart.Store, AStart.Content}};
  for (TStoreObject* store : APool.Intermediate) stores.emplace_back(store, store->Current());
  for (TStoreObject* store : APool.Root) stores.emplace_back(store, store->Current());
  // Compares name bytes alone, so the result is a candidate path and no verdict.
  // CertVerifyCertificateChainPolicy takes only the leaf from the path and hands over the
  // Intermediates and Roots lists.
  auto findIssuer = [&](const TStoredCertificate& AChild, TChainLink& VIssuer) {
    for (const auto& [store, content] : stores)
      for (size_t i = 0; i < content->size(); ++i)
        if ((*content)[i].SubjectName == AChild.IssuerName && (*content)[i].DER != AChild.DER) {
          VIssuer = {store, content, i};
          return true;
        }
    return false;
  };
  // The start counts as a link, so at most nine issuers follow it. If A and B name each other as
  // issuer, the climb runs A, B, A, B and stops at ten links.
  while (links.size() < kMaxChainLength) {
    const TStoredCertificate& last = links.back().Certificate();
    if (last.SubjectName == last.IssuerName) break;
    TChainLink issuer{nullptr, nullptr, 0};
    if (!findIssuer(last, issuer)) break;
    links.push_back(issuer);
  }
  return links;
}

// Expects at least the starting link, which becomes element 0, the leaf. Each element owns a
// context reference of its own, which CertFreeCertificateChain gives back.
TChainObject* NewChain(const std::vector<TChainLink>& ALinks) {
  auto* chain = new TChainObject;
  chain->Elements.resize(ALinks.size());
  for (size_t i = 0; i < ALinks.size(); ++i) {
    chain->Elements[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
    chain->Elements[i].pCertContext = NewContext(ALinks[i].Store, ALinks[i].Content, ALinks[i].Index);
    chain->Elements[i].TrustStatus = {0, 0};
  }
  // Collected only after Elements has its final size: growing that vector later would move the
  // elements and leave these pointers dangling.
  for (CERT_CHAIN_ELEMENT& element : chain->Elements) chain->ElementList.push_back(&element);
  chain->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
  chain->Simple.cElement = static_cast<uint32_t>(chain->Elements.size());
  chain->Simple.rgpElement = chain->ElementList.data();
  chain->SimpleList[0] = &chain->Simple;
  chain->Public.cbSize = sizeof(CERT_CHAIN_CONTEXT);
  chain->Public.TrustStatus = {0, 0};
  chain->Public.cChain = 1;
  chain->Public.rgpChain = chain->SimpleList;
  return chain;
}

// Where a search of AStore starts: behind a previous result found in it, in the content that came
// from (a search that goes on stays with what it started with); else at the start of what the
// store holds now.
std::pair<TSnapshot, size_t> SearchFrom(TStoreObject* AStore, TStoreObject* APrevStore, const TSnapshot& APrevContent,
                                        size_t APrevIndex) {
  // If the previous result had index 2, the search goes on at 3; in a list of three that is
  // already the end, so the caller's loop finds nothing and the enumeration stops. The check for
  // null keeps a chain without a FoundIn store from matching an invalid handle.
  if (AStore && APrevStore == AStore) return {APrevContent, APrevIndex + 1};
  return {AStore ? AStore->Fresh() : nullptr, 0};
}

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Needs a character that IsHexDigit accepted. The tests rely on digits coming before capitals and
// capitals before small letters: 'F' passes neither test and gives 0x46 - 0x41 + 10 = 15.
uint8_t HexValue(char16_t c) {
  if (c <= u'9') return static_cast<uint8_t>(c - u'0');
  if (c >= u'a') return static_cast<uint8_t>(c - u'a' + 10);
  return static_cast<uint8_t>(c - u'A' + 10);
}

bool IsWhite(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool StoreLocationOf(uint32_t AFlags, TCertStoreLocation& VLocation) {
  // Only bits 16 to 23 name the location, so other flags such as CERT_STORE_OPEN_EXISTING_FLAG
  // don't disturb the comparison. On false, VLocation is left unset.
  const uint32_t location = AFlags & 0x00FF0000;
  if (location == CERT_SYSTEM_STORE_CURRENT_USER) VLocation = cslCurrentUser;
  else if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) VLocation = cslLocalMachine;
  else return false;
  return true;
}

}  // namespace

HCERTSTORE CertOpenSystemStoreW(uintptr_t, const char16_t* ASubsystemProtocol) {
  const std::string name = WideToUtf8(ASubsystemProtocol);
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenFolderStore(cslCurrentUser, name, false);
}

HCERTSTORE CertOpenStore(uintptr_t AStoreProvider, uint32_t, uintptr_t, uint32_t AFlags, const void* pvPara) {
  // A memory store starts empty and needs neither location nor name, so it is settled before the
  // flags and pvPara are checked.
  if (AStoreProvider == CERT_STORE_PROV_MEMORY) return NewMemoryStore({});
  TCertStoreLocation location;
  if (AStoreProvider != CERT_STORE_PROV_SYSTEM_W || !pvPara || !StoreLocationOf(AFlags, location)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = WideToUtf8(static_cast<const char16_t*>(pvPara));
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenFolderStore(location, name, (AFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
}

bool CertCloseStore(HCERTSTORE AStore, uint32_t) {
  TStoreObject* store = StoreOf(AStore);
  if (!store) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ReleaseStore(store);
  return true;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE AStore, uint32_t, uint32_t, uint32_t AFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT APrevCertContext) {
  TStoreObject* store = StoreOf(AStore);
  TContextObject* previous = ContextOf(APrevCertContext);
  // Must come before the previous context is freed, as it copies that context's snapshot and
  // index. It also runs before the handle is checked, so content is null for an invalid store and
  // may be used only after the check below.
  const auto [content, start] = previous ? SearchFrom(store, previous->Store, previous->Content, previous->Index)
                                         : SearchFrom(store, nullptr, nullptr, 0);
  TStoreRef hold(store);
  // Done ahead of the parameter check, so the previous context is used up on failure too and the
  // caller must not free it again.
  if (APrevCertContext) CertFreeCertificateContext(APrevCertContext);
  const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
  if (!store || (AFindType != CERT_FIND_ANY && AFindType != CERT_FIND_HASH) ||
      (AFindType == CERT_FIND_HASH && (!hash || (hash->cbData && !hash->pbData)))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string wanted = AFindType == CERT_FIND_HASH ? ThumbprintText(hash->pbData, hash->cbData) : "";
  for (size_t i = start; i < content->size(); ++i)
    if (AFindType == CERT_FIND_ANY || (*content)[i].Thumbprint == wanted) return NewContext(store, content, i);
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// Hands back the same pointer with one more reference, so each duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT AContext) {
  if (TContextObject* context = ContextOf(AContext)) context->Refs.fetch_add(1, std::memory_order_relaxed);
  return AContext;
}

bool CertFreeCertificateContext(PCCERT_CONTEXT AContext) {
  TContextObject* context = ContextOf(AContext);
  // Freeing null counts as success; a pointer with the wrong magic gives false.
  if (!context) return AContext == nullptr;
  if (context->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Read out first, because the context is gone by the time its share of the store is released.
    TStoreObject* store = context->Store;
    context->Magic = 0;
    delete context;
    ReleaseStore(store);
  }
  return true;
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE AStore, uint32_t, uint32_t, uint32_t AFindType,
                                          const void* pvFindPara, PCCERT_CHAIN_CONTEXT APrevChainContext) {
  TStoreObject* store = StoreOf(AStore);
  TChainObject* previous = ChainOf(APrevChainContext);
  const auto [content, start] = previous
                                    ? SearchFrom(store, previous->FoundIn, previous->FoundContent, previous->FoundIndex)
                                    : SearchFrom(store, nullptr, nullptr, 0);
  TStoreRef hold(store);
  if (APrevChainContext) CertFreeCertificateChain(APrevChainContext);
  const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
  if (!store || AFindType != CERT_CHAIN_FIND_BY_ISSUER || !para || (para->cIssuer && !para->rgIssuer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Other usage identifiers, or none, put no condition on the candidate.
  const bool clientUsage = para->pszUsageIdentifier && std::strcmp(para->pszUsageIdentifier, szOID_PKIX_KP_CLIENT_AUTH) == 0;
  TChainPool pool;
  for (size_t i = start; i < content->size(); ++i) {
    const TStoredCertificate& candidate = (*content)[i];
    // Tested before the climb, which is the costly step: only a certificate with a private key can
    // start a chain here.
    if (candidate.PrivateKeyPEM.empty() || (clientUsage && !candidate.ClientAuthentication)) continue;
    const std::vector<TChainLink> links = ClimbChain({store, content, i}, pool);
    // With no issuers listed, every candidate qualifies. Otherwise one link whose issuer name
    // equals a listed name byte for byte is enough, so the caller may name an authority higher up
    // than the direct issuer.
    bool issued = para->cIssuer == 0;
    for (const TChainLink& link : links)
      for (uint32_t k = 0; k < para->cIssuer && !issued; ++k) {
        const CERT_NAME_BLOB& name = para->rgIssuer[k];
        const std::vector<uint8_t>& issuer = link.Certificate().IssuerName;
        issued = name.pbData && name.cbData == issuer.size() && std::memcmp(name.pbData, issuer.data(), issuer.size()) == 0;
      }
    if (!issued) continue;
    TChainObject* chain = NewChain(links);
    // A plain pointer is enough: element 0 is a context from this store and holds a share of it
    // for as long as the chain lives.
    chain->FoundIn = store;
    chain->FoundContent = content;
    chain->FoundIndex = i;
    return &chain->Public;
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

bool CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT ACertContext, void*, HCERTSTORE,
                             const CERT_CHAIN_PARA* AChainPara, uint32_t, void*, PCCERT_CHAIN_CONTEXT* VChainContext) {
  TContextObject* context = ContextOf(ACertContext);
  if (!context || !VChainContext) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  TChainPool pool;
  TChainObject* chain = NewChain(ClimbChain({context->Store, context->Content, context->Index}, pool));
  // The other certificates stored beside the leaf, such as those imported from the same PFX, may
  // serve as intermediates. These and the pool's lists are copied, so the chain doesn't depend on
  // the pool, which ends with this call.
  for (size_t i = 0; i < context->Content->size(); ++i)
    if (i != context->Index) chain->Intermediates.push_back((*context->Content)[i]);
  for (TStoreObject* store : pool.Intermediate) {
    const TSnapshot content = store->Current();
    chain->Intermediates.insert(chain->Intermediates.end(), content->begin(), content->end());
  }
  for (TStoreObject* store : pool.Root) {
    const TSnapshot content = store->Current();
    chain->Roots.insert(chain->Roots.end(), content->begin(), content->end());
  }
  if (AChainPara) {
    const CERT_ENHKEY_USAGE& usage = AChainPara->RequestedUsage.Usage;
    // One of the three server identifiers is enough to set the flag. Null entries are skipped, and
    // other identifiers have no effect.
    for (uint32_t i = 0; i < usage.cUsageIdentifier && usage.rgpszUsageIdentifier; ++i)
      if (usage.rgpszUsageIdentifier[i] && (std::strcmp(usage.rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0 ||
                                            std::strcmp(usage.rgpszUsageIdentifier[i], szOID_SERVER_GATED_CRYPTO) == 0 ||
                                            std::strcmp(usage.rgpszUsageIdentifier[i], szOID_SGC_NETSCAPE) == 0))
        chain->ServerUsage = true;
  }
  *VChainContext = &chain->Public;
  return true;
}

// The return value tells only whether the check could run; the verdict is in
// VPolicyStatus->dwError, where 0 means accepted. Callers must look at both.
bool CertVerifyCertificateChainPolicy(uintptr_t APolicyOID, PCCERT_CHAIN_CONTEXT AChainContext,
                                      const CERT_CHAIN_POLICY_PARA* APolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* VPolicyStatus) {
  TChainObject* chain = ChainOf(AChainContext);
  if (APolicyOID != CERT_CHAIN_POLICY_SSL || !chain || !VPolicyStatus || chain->Elements.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string serverName;
  bool server = true;
  if (APolicyPara && APolicyPara->pvExtraPolicyPara) {
    const auto* ssl = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(APolicyPara->pvExtraPolicyPara);
    // Without extra parameters the peer is taken for a server with no name given. For
    // AUTHTYPE_CLIENT neither the name nor the server usage is asked for.
    server = ssl->dwAuthType != AUTHTYPE_CLIENT;
    if (server) serverName = WideToUtf8(ssl->pwszServerName);
  }
  const TStoredCertificate* leaf = StoredCertificateOf(chain->Elements[0].pCertContext);
  const TCertificateCrypto* crypto = CertificateCrypto();
  // Fails closed: with no crypto provider or no leaf the status is an error, not success.
  VPolicyStatus->dwError =
      crypto && leaf ? crypto->VerifyServerChain(*leaf, chain->Intermediates, chain->Roots, serverName,
                                                 server && chain->ServerUsage)
                     : CERT_E_CHAINING;
  // An error is pinned on chain 0, element 0, whichever certificate caused it; -1 stands for no
  // particular place.
  VPolicyStatus->lChainIndex = VPolicyStatus->dwError ? 0 : -1;
  VPolicyStatus->lElementIndex = VPolicyStatus->dwError ? 0 : -1;
  return true;
}

// Gives back one reference per element. A context the caller duplicated from an element therefore
// stays usable after the chain is gone.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT AChainContext) {
  TChainObject* chain = ChainOf(AChainContext);
  if (!chain) return;
  for (CERT_CHAIN_ELEMENT& element : chain->Elements) CertFreeCertificateContext(element.pCertContext);
  chain->Magic = 0;
  delete chain;
}

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* APFX, const char16_t* APassword, uint32_t) {
  const TCertificateCrypto* crypto = CertificateCrypto();
  if (!APFX || (APFX->cbData && !APFX->pbData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<TStoredCertificate> certificates;
  const std::vector<uint8_t> data(APFX->pbData, APFX->pbData + APFX->cbData);
  const std::string password = WideToUtf8(APassword);
  // A null password is passed on as null, distinct from an empty one. No provider, a failed read
  // and a file without certificates all end in the same error code.
  if (!crypto || !crypto->ReadPFX(data, APassword ? password.c_str() : nullptr, certificates) || certificates.empty()) {
    SetLastError(ERROR_INVALID_PASSWORD);
    return nullptr;
  }
  return NewMemoryStore(std::move(certificates));
}

// Turns pairs of hex digits into bytes; "0a 1F" gives 0x0A and 0x1F. With ABinary null it only
// reports the size needed, so callers can ask first and convert in a second call.
bool CryptStringToBinaryW(const char16_t* AString, uint32_t AStringLength, uint32_t AFlags, uint8_t* ABinary,
                          uint32_t* VBinaryLength, uint32_t* VSkip, uint32_t* VFlags) {
  if (!AString || !VBinaryLength || AFlags != CRYPT_STRING_HEX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  size_t length = AStringLength;
  // Length 0 means the text runs to its terminating zero. A length given by the caller must not
  // count that zero, which is neither white space nor a digit and would fail the conversion.
  if (length == 0)
    while (AString[length]) ++length;
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < length) {
    if (IsWhite(AString[i])) {
      ++i;
      continue;
    }
    // White space may stand between bytes but not inside one: "0 a" fails, as does an odd digit at
    // the end.
    if (i + 1 >= length || !IsHexDigit(AString[i]) || !IsHexDigit(AString[i + 1])) {
      SetLastError(CRYPT_E_BAD_ENCODE);
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(HexValue(AString[i]) << 4 | HexValue(AString[i + 1])));
    i += 2;
  }
  if (VSkip) *VSkip = 0;
  if (VFlags) *VFlags = CRYPT_STRING_HEX;
  if (ABinary) {
    // A buffer that is too small is left untouched, and the needed size is reported along with the
    // failure.
    if (*VBinaryLength < bytes.size()) {
      *VBinaryLength = static_cast<uint32_t>(bytes.size());
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    std::memcpy(ABinary, bytes.data(), bytes.size());
  }
  *VBinaryLength = static_cast<uint32_t>(bytes.size());
  return true;
}

// The result points into the context's snapshot and is valid only while the context lives.
const TStoredCertificate* StoredCertificateOf(PCCERT_CONTEXT AContext) {
  TContextObject* context = ContextOf(AContext);
  return context ? &(*context->Content)[context->Index] : nullptr;
}

// The context returned is for the first certificate. The others stay in the same snapshot, where
// CertGetCertificateChain picks them up as intermediates.
PCCERT_CONTEXT NewMemoryCertificateContext(std::vector<TStoredCertificate> ACertificates) {
  if (ACertificates.empty()) return nullptr;
  TStoreObject* store = NewMemoryStore(std::move(ACertificates));
  PCCERT_CONTEXT context = NewContext(store, store->Current(), 0);
  // The count goes from 1 to 2 in NewContext and back to 1 here, so freeing the context also
  // deletes the store.
  ReleaseStore(store);  // the context holds it now
  return context;
}

// ---------------------------------------------------------------------------------------------
// The library's exports
// ---------------------------------------------------------------------------------------------

namespace {

// Brings functions of different signatures to the one pointer type the table holds; a caller must
// cast back to the exact signature before calling.
template <class F>
void* P(F f) {
  return reinterpret_cast<void*>(f);
}

const TLayerExport kCrypt32Exports[] = {
    {"CertOpenSystemStoreW", P(&CertOpenSystemStoreW)},
    {"CertOpenStore", P(&CertOpenStore)},
    {"CertCloseStore", P(&CertCloseStore)},
    {"CertFindCertificateInStore", P(&CertFindCertificateInStore)},
    {"CertDuplicateCertificateContext", P(&CertDuplicateCertificateContext)},
    {"CertFreeCertificateContext", P(&CertFreeCertificateContext)},
    {"CertFindChainInStore", P(&CertFindChainInStore)},
    {"CertGetCertificateChain", P(&CertGetCertificateChain)},
    {"CertVerifyCertificateChainPolicy", P(&CertVerifyCertificateChainPolicy)},
    {"CertFreeCertificateChain", P(&CertFreeCertificateChain)},
    {"PFXImportCertStore", P(&PFXImportCertStore)},
    {"CryptStringToBinaryW", P(&CryptStringToBinaryW)},
};

}  // namespace

// The table is static, so the pointer stays valid and must not be freed. The count comes from the
// array itself and follows when an entry is added.
const TLayerExport* Crypt32Exports(int& VCount) {
  VCount = static_cast<int>(std::size(kCrypt32Exports));
  return kCrypt32Exports;
}

}  // namespace vrn
