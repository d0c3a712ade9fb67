#include "transport/core/tls_provider_hooks.h"

#include <atomic>
#include <mutex>

#include "rtl/sysutils.h"

namespace vrn {

namespace {

bool NotAvailable() { return false; }
bool DigestNotAvailable(TIdDigestAlgorithm) { return false; }
TIdDigestContext NoDigestContext(TIdDigestAlgorithm) { return nullptr; }
TIdDigestContext NoHMACContext(TIdDigestAlgorithm, const TBytes&) { return nullptr; }
void IgnoreUpdate(TIdDigestContext, const TBytes&) {}
TBytes EmptyFinal(TIdDigestContext) { return {}; }

constexpr TIdDigestProvider kDefaultProvider = {
    NotAvailable, DigestNotAvailable, NoDigestContext, IgnoreUpdate, EmptyFinal,
    NotAvailable, DigestNotAvailable, NoHMACContext,   IgnoreUpdate, EmptyFinal,
};

std::atomic<const TIdDigestProvider*> GProvider{&kDefaultProvider};
std::atomic<TIdOpenSSLLoader> GLoader{nullptr};

std::mutex& FolderLock() {
  static std::mutex lock;
  return lock;
}
std::string& Folder() {
  static std::string folder;
  return folder;
}

}  // namespace

const TIdDigestProvider& DefaultDigestProvider() { return kDefaultProvider; }

void SetDigestProvider(const TIdDigestProvider* AProvider) {
  GProvider.store(AProvider ? AProvider : &kDefaultProvider, std::memory_order_release);
}

const TIdDigestProvider& CurrentDigestProvider() {
  return *GProvider.load(std::memory_order_acquire);
}

bool ProviderHashingAvailable() { return CurrentDigestProvider().HashingAvailable(); }

bool ProviderDigestAvailable(TIdDigestAlgorithm AAlgorithm) {
  return CurrentDigestProvider().DigestAvailable(AAlgorithm);
}

TIdDigestContext ProviderNewDigest(TIdDigestAlgorithm AAlgorithm) {
  return CurrentDigestProvider().NewDigest(AAlgorithm);
}

void ProviderUpdateDigest(TIdDigestContext AContext, const TBytes& ABytes) {
  CurrentDigestProvider().UpdateDigest(AContext, ABytes);
}

TBytes ProviderFinalDigest(TIdDigestContext AContext) {
  return CurrentDigestProvider().FinalDigest(AContext);
}

bool ProviderHMACAvailable() { return CurrentDigestProvider().HMACAvailable(); }

bool ProviderHMACDigestAvailable(TIdDigestAlgorithm AAlgorithm) {
  return CurrentDigestProvider().HMACDigestAvailable(AAlgorithm);
}

TIdDigestContext ProviderNewHMAC(TIdDigestAlgorithm AAlgorithm, const TBytes& AKey) {
  return CurrentDigestProvider().NewHMAC(AAlgorithm, AKey);
}

void ProviderUpdateHMAC(TIdDigestContext AContext, const TBytes& ABytes) {
  CurrentDigestProvider().UpdateHMAC(AContext, ABytes);
}

TBytes ProviderFinalHMAC(TIdDigestContext AContext) {
  return CurrentDigestProvider().FinalHMAC(AContext);
}

bool EnsureOpenSSLLoaded() {
  TIdOpenSSLLoader loader = GLoader.load(std::memory_order_acquire);
  return loader != nullptr && loader();
}

void SetOpenSSLLoader(TIdOpenSSLLoader ALoader) { GLoader.store(ALoader, std::memory_order_release); }

void SetOpenSSLLibraryFolder(const std::string& aPath) {
  std::lock_guard<std::mutex> guard(FolderLock());
  Folder() = aPath.empty() ? std::string() : IncludeTrailingPathDelimiter(aPath);
}

std::string GetOpenSSLLibraryFolder() {
  std::lock_guard<std::mutex> guard(FolderLock());
  return Folder();
}

}  // namespace vrn
