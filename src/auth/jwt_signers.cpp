/*
 * Signs and verifies the text "header.payload" with HMAC, RSA or ECDSA, using OpenSSL functions
 * partly from the common binding and partly looked up by name at run time. HMAC verifies by
 * signing again and comparing the encoded texts, while RSA and ECDSA load a PEM key, decode the
 * signature strictly and let OpenSSL judge it. The looked-up addresses live in process-wide
 * atomics, so an operation has to bind them before it uses them. Missing functions and unusable
 * keys raise, whereas a signature that is malformed or does not match gives false. OpenSSL objects
 * sit in holders that free them on every way out.
 */
#include "auth/jwt_signers.h"

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "transport/core/tls_provider_hooks.h"
#include "transport/crypto/hash.h"
#include "transport/crypto/hmac.h"

namespace vrn {

namespace {

// ---------------------------------------------------------------------------------------------
// The entry points looked up by name: the common binding does not carry them. Written with the
// same addresses on every lookup, read by any thread.
// ---------------------------------------------------------------------------------------------

struct BIGNUM;
// Declared but not defined here: the code handles these types by pointer only and leaves their
// layout to OpenSSL.
struct ECDSA_SIG;

using RSA_verify_t = int (*)(int type, const unsigned char* m, unsigned int m_length, const unsigned char* sigbuf,
                             unsigned int siglen, ossl::RSA* rsa);
using SHA_t = unsigned char* (*)(const unsigned char* d, size_t n, unsigned char* md);
using PEM_read_bio_RSA_PUBKEY_t = ossl::RSA* (*)(ossl::BIO* bp, ossl::RSA** x, ossl::pem_password_cb cb, void* u);
using ECDSA_do_sign_t = ECDSA_SIG* (*)(const unsigned char* dgst, int dgst_len, ossl::EC_KEY* eckey);
using ECDSA_SIG_free_t = void (*)(ECDSA_SIG* sig);
using BN_num_bits_t = int (*)(const BIGNUM* a);
using BN_bn2bin_t = int (*)(const BIGNUM* a, unsigned char* to);
using BN_bin2bn_t = BIGNUM* (*)(const unsigned char* s, int len, BIGNUM* ret);
using BN_free_t = void (*)(BIGNUM* a);
using ECDSA_do_verify_t = int (*)(const unsigned char* dgst, int dgst_len, const ECDSA_SIG* sig, ossl::EC_KEY* eckey);
using EC_KEY_free_t = void (*)(ossl::EC_KEY* key);
using ECDSA_SIG_new_t = ECDSA_SIG* (*)();
using ECDSA_SIG_get0_t = void (*)(const ECDSA_SIG* sig, const BIGNUM** pr, const BIGNUM** ps);
using ECDSA_SIG_set0_t = int (*)(ECDSA_SIG* sig, BIGNUM* r, BIGNUM* s);
using PEM_read_bio_PUBKEY_t = ossl::EVP_PKEY* (*)(ossl::BIO* bp, ossl::EVP_PKEY** x, ossl::pem_password_cb cb, void* u);
struct EC_GROUP;
using EC_KEY_get0_group_t = const EC_GROUP* (*)(const ossl::EC_KEY* key);
using EC_GROUP_get_curve_name_t = int (*)(const EC_GROUP* group);

// These slots are null until a LoadMethods or BindMethod call fills them. Being atomic, they may
// be written again by one thread while another reads them.
std::atomic<RSA_verify_t> GRSA_verify{nullptr};
std::atomic<SHA_t> GSHA256{nullptr};
std::atomic<SHA_t> GSHA384{nullptr};
std::atomic<SHA_t> GSHA512{nullptr};
std::atomic<PEM_read_bio_RSA_PUBKEY_t> GPEM_read_bio_RSA_PUBKEY{nullptr};
std::atomic<ECDSA_do_sign_t> GECDSA_do_sign{nullptr};
std::atomic<ECDSA_SIG_free_t> GECDSA_SIG_free{nullptr};
std::atomic<BN_num_bits_t> GBN_num_bits{nullptr};
std::atomic<BN_bn2bin_t> GBN_bn2bin{nullptr};
std::atomic<BN_bin2bn_t> GBN_bin2bn{nullptr};
std::atomic<BN_free_t> GBN_free{nullptr};
std::atomic<ECDSA_do_verify_t> GECDSA_do_verify{nullptr};
std::atomic<EC_KEY_free_t> GEC_KEY_free{nullptr};
std::atomic<ECDSA_SIG_new_t> GECDSA_SIG_new{nullptr};
std::atomic<ECDSA_SIG_get0_t> GECDSA_SIG_get0{nullptr};
std::atomic<ECDSA_SIG_set0_t> GECDSA_SIG_set0{nullptr};
std::atomic<PEM_read_bio_PUBKEY_t> GPEM_read_bio_PUBKEY{nullptr};
std::atomic<EC_KEY_get0_group_t> GEC_KEY_get0_group{nullptr};
std::atomic<EC_GROUP_get_curve_name_t> GEC_GROUP_get_curve_name{nullptr};

[[noreturn]] void RaiseMethodNotLoaded(const char* aName) {
  throw Exception(Format(RSJWTMethodNotLoaded, {std::string(aName)}));
}

// The function type comes from the slot and the address from the name, and the compiler cannot
// check that the two agree. A changed alias above must therefore match the C declaration of the
// named function. A library that is not loaded and a name that is not found raise the same error.
template <class T>
void BindMethod(std::atomic<T>& aSlot, const char* aName) {
  void* lib = GetCryptoLibraryHandle();
  void* fn = lib ? dlsym(lib, aName) : nullptr;
  if (!fn) RaiseMethodNotLoaded(aName);
  aSlot.store(reinterpret_cast<T>(fn), std::memory_order_relaxed);
}

// Does not test for null, so the slot must have been bound earlier in the same operation.
template <class T>
T Method(const std::atomic<T>& aSlot) {
  return aSlot.load(std::memory_order_relaxed);
}

// An entry point of the common binding; a library without it cannot serve the signer.
template <class T>
T Need(T aFunction, const char* aName) {
  // Besides guarding a direct call, this is used with its result dropped, to check a function
  // before a resource that depends on it is made.
  if (!aFunction) RaiseMethodNotLoaded(aName);
  return aFunction;
}

// Frees what it holds when it goes.
template <class T>
using THold = std::unique_ptr<T, std::function<void(T*)>>;

// Leaves the thread's OpenSSL error queue empty whichever way the operation ends.
struct TClearErrorsOnExit {
  ~TClearErrorsOnExit() {
    if (ossl::ERR_clear_error) ossl::ERR_clear_error();
  }
};

// The memory BIO takes its own copy of the bytes. For empty input nothing is written, the reader
// finds no key in it, and the caller raises its own key error.
THold<ossl::BIO> MemoryBIO(const void* aData, size_t aSize) {
  Need(ossl::BIO_s_mem, "BIO_s_mem");
  Need(ossl::BIO_write, "BIO_write");
  THold<ossl::BIO> bio(Need(ossl::BIO_new, "BIO_new")(ossl::BIO_s_mem()), [](ossl::BIO* b) { ossl::BIO_free(b); });
  // The size is narrowed to int because BIO_write takes one, so the data has to stay within the
  // int range.
  if (bio && aSize > 0) ossl::BIO_write(bio.get(), aData, static_cast<int>(aSize));
  return bio;
}

// The text's bytes: strings hold UTF-8, so these are its UTF-8 bytes (and a secret that is no
// text at all keeps its bytes too).
TIdBytes TextBytes(const std::string& aText) { return TIdBytes(aText.begin(), aText.end()); }

// Takes the encoded segments as they stand in the token: "aa" and "bb" give the bytes of "aa.bb".
// Decoding and encoding them again could change a character and with it the signature.
TIdBytes SigningInput(const std::string& aHeader, const std::string& aPayload) {
  return TextBytes(aHeader + "." + aPayload);
}

const ossl::EVP_MD* DigestOf(TvrnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtRS384:
      return Need(ossl::EVP_sha384, "EVP_sha384")();
    case jwtRS512:
      return Need(ossl::EVP_sha512, "EVP_sha512")();
    default:
      return Need(ossl::EVP_sha256, "EVP_sha256")();
  }
}

// The key's curve is the one the algorithm names.
bool OnCurveOf(ossl::EC_KEY* aKey, TvrnHTTP_JWT_Algorithm aAlgorithm) {
  // A key without a group counts as the wrong curve. For jwtES384 the group's name must be 715,
  // the value CurveOf gives.
  const EC_GROUP* group = Method(GEC_KEY_get0_group)(aKey);
  return group && Method(GEC_GROUP_get_curve_name)(group) == TvrnHTTP_JWT_ES::CurveOf(aAlgorithm);
}

// ECDSA signs and verifies this digest, not the message, so both directions must choose the same
// hash for an algorithm. The digest need not be as wide as half a signature: ES512 has a digest of
// 64 bytes and halves of 66.
TIdBytes ESDigest(const TIdBytes& aValue, TvrnHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case jwtES384:
      return SHA384Digest(aValue);
    case jwtES512:
      return SHA512Digest(aValue);
    default:
      return SHA256Digest(aValue);
  }
}

// aAt may equal the text's length but not exceed it, or compare throws. A rest that is shorter
// than the prefix simply does not match.
bool KeyTextAt(const std::string& aText, size_t aAt, std::string_view aPrefix) {
  return aText.compare(aAt, aPrefix.size(), aPrefix) == 0;
}

}  // namespace

// Lets the HMAC signer refuse a key that belongs to RSA, ECDSA or SSH. In "-----BEGIN PUBLIC
// KEY-----" the word is found at 5, the dashes match at 0, the label runs from 11 to 20 and the
// closing dashes match at 21.
bool IsAsymmetricKeyText(const std::string& aText) {
  // A PEM begin line anywhere: "-----BEGIN " (or the SSH2 form "---- BEGIN "), a label of
  // capitals, digits and spaces, and the closing dashes.
  for (size_t at = aText.find("BEGIN "); at != std::string::npos; at = aText.find("BEGIN ", at + 1)) {
    // The test for 5 comes first because the subtraction is unsigned and would wrap around for a
    // match near the start.
    if (at < 5 || !(KeyTextAt(aText, at - 5, "-----") || KeyTextAt(aText, at - 5, "---- "))) continue;
    // Steps over the six characters of "BEGIN " to the start of the label.
    size_t end = at + 6;
    while (end < aText.size() && ((aText[end] >= 'A' && aText[end] <= 'Z') || (aText[end] >= '0' && aText[end] <= '9') ||
                                  aText[end] == ' '))
      ++end;
    // An empty label does not count. In the SSH2 form the loop above has also taken the space
    // before the closing dashes, so that space is looked for at end - 1 and only four dashes after
    // it.
    if (end > at + 6 && (KeyTextAt(aText, end, "-----") || (aText[end - 1] == ' ' && KeyTextAt(aText, end, "----"))))
      return true;
  }
  // One-line SSH keys are recognised only at the start of the text, after blanks and line breaks,
  // unlike the PEM line, which may stand anywhere. The space that ends each type name keeps a
  // secret that merely begins with similar letters from matching.
  size_t first = 0;
  while (first < aText.size() && (aText[first] == ' ' || aText[first] == '\t' || aText[first] == '\r' || aText[first] == '\n'))
    ++first;
  for (std::string_view type : {"ssh-rsa ", "ssh-dss ", "ssh-ed25519 ", "ssh-ed448 ", "ecdsa-sha2-nistp256 ",
                                "ecdsa-sha2-nistp384 ", "ecdsa-sha2-nistp521 ", "sk-ssh-ed25519@openssh.com ",
                                "sk-ecdsa-sha2-nistp256@openssh.com "})
    if (KeyTextAt(aText, first, type)) return true;
  return false;
}

// Collects the differing bits of every pair of characters and looks at them only at the end: "ab"
// against "aB" leaves 0x20 and gives false. Texts of different length are told apart at once; the
// length follows from the algorithm and is no secret.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// HMAC
// ---------------------------------------------------------------------------------------------

TIdBytes TvrnHTTP_JWT_HMAC::DoSign(const TIdBytes& aValue, const TIdBytes& aKey, TvrnHTTP_JWT_Algorithm aAlgorithm) {
  // A public key is known to others, so a signature made with it as the shared secret would prove
  // nothing. DoValidate signs through here too, so the refusal covers both directions, and during
  // validation it arrives as an exception, not as false.
  if (IsAsymmetricKeyText(std::string(aKey.begin(), aKey.end()))) throw Exception(RSJWTHSKeyIsAsymmetric);
  EnsureOpenSSLLoaded();
  TOwned<TIdHMAC> hmac;
  switch (aAlgorithm) {
    case jwtHS384:
      if (!TIdHashSHA384::IsAvailable()) throw Exception(RSJWTSHA384NotAvailable);
      hmac = MakeOwned<TIdHMACSHA384>();
      break;
    case jwtHS512:
      if (!TIdHashSHA512::IsAvailable()) throw Exception(RSJWTSHA512NotAvailable);
      hmac = MakeOwned<TIdHMACSHA512>();
      break;
    default:
      if (!TIdHashSHA256::IsAvailable()) throw Exception(RSJWTSHA256NotAvailable);
      hmac = MakeOwned<TIdHMACSHA256>();
      break;
  }
  // The key goes in as raw bytes, and the result is the raw digest; encoding it is left to the
  // caller.
  hmac->SetKey(aKey);
  return hmac->HashValue(aValue);
}

bool TvrnHTTP_JWT_HMAC::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                   const std::string& aSignature, const std::string& aSecret,
                                   TvrnHTTP_JWT_Algorithm aAlgorithm) {
  // The comparison is between encoded texts, so the signature must be spelled exactly as
  // EncodeJWTSegment writes it. For HS256 that is 43 characters for 32 bytes, and the same
  // signature with "=" added is refused.
  const std::string expected =
      EncodeJWTSegment(DoSign(SigningInput(aHeader, aPayload), TextBytes(aSecret), aAlgorithm));
  // No early exit: how long the comparison takes says nothing of where the texts differ.
  return ConstantTimeEquals(expected, aSignature);
}

// ---------------------------------------------------------------------------------------------
// RSA
// ---------------------------------------------------------------------------------------------

void TvrnHTTP_JWT_RSA::LoadMethods() {
  // Runs for each signature and each check. The first missing name raises, so a library without
  // SHA512 cannot serve RS256 here either.
  BindMethod(GRSA_verify, "RSA_verify");
  BindMethod(GSHA256, "SHA256");
  BindMethod(GSHA384, "SHA384");
  BindMethod(GSHA512, "SHA512");
  BindMethod(GPEM_read_bio_RSA_PUBKEY, "PEM_read_bio_RSA_PUBKEY");
}

TIdBytes TvrnHTTP_JWT_RSA::DoSign(const TIdBytes& aValue, const TIdBytes& aKey, TvrnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureOpenSSLLoaded();
  LoadMethods();
  // Declared before the holders, so it is destroyed after them and also clears errors left while
  // they are freed.
  TClearErrorsOnExit clear;
  // The deleters below call these functions without a test, so their presence is settled before
  // anything that needs freeing exists.
  Need(ossl::RSA_free, "RSA_free");
  Need(ossl::EVP_PKEY_free, "EVP_PKEY_free");
  Need(ossl::EVP_MD_CTX_free, "EVP_MD_CTX_free");
  Need(ossl::CRYPTO_free, "CRYPTO_free");
  THold<ossl::RSA> rsa;
  {
    // The BIO is needed only while the PEM text is parsed; the inner block frees it before signing
    // starts.
    THold<ossl::BIO> bio = MemoryBIO(aKey.data(), aKey.size());
    rsa = THold<ossl::RSA>(Need(ossl::PEM_read_bio_RSAPrivateKey, "PEM_read_bio_RSAPrivateKey")(bio.get(), nullptr,
                                                                                              nullptr, nullptr),
                           [](ossl::RSA* r) { ossl::RSA_free(r); });
  }
  if (!rsa) throw Exception(RSJWTUnableLoadPrivateKey);
  THold<ossl::EVP_PKEY> pkey(Need(ossl::EVP_PKEY_new, "EVP_PKEY_new")(), [](ossl::EVP_PKEY* p) { ossl::EVP_PKEY_free(p); });
  // set1 adds a reference of its own to the RSA key, so rsa and pkey each release theirs and
  // neither holder has to give up ownership.
  if (!pkey || Need(ossl::EVP_PKEY_set1_RSA, "EVP_PKEY_set1_RSA")(pkey.get(), rsa.get()) != 1)
    throw Exception(RSJWTUnableExtractPrivateKey);
  const ossl::EVP_MD* digest = DigestOf(aAlgorithm);
  THold<ossl::EVP_MD_CTX> ctx(Need(ossl::EVP_MD_CTX_new, "EVP_MD_CTX_new")(),
                              [](ossl::EVP_MD_CTX* c) { ossl::EVP_MD_CTX_free(c); });
  if (!ctx || Need(ossl::EVP_DigestSignInit, "EVP_DigestSignInit")(ctx.get(), nullptr, digest, nullptr, pkey.get()) != 1)
    throw Exception(RSJWTUnableInitContext);
  if (Need(ossl::EVP_DigestSignUpdate, "EVP_DigestSignUpdate")(ctx.get(), aValue.data(), aValue.size()) != 1)
    throw Exception(RSJWTUnableUpdateContext);
  size_t length = 0;
  // Checked once here, since the two calls below use the pointer directly.
  Need(ossl::EVP_DigestSignFinal, "EVP_DigestSignFinal");
  // With a null buffer the call only reports the room needed, for instance 256 bytes for a
  // 2048-bit key.
  if (ossl::EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1 || length == 0)
    throw Exception(RSJWTUnableUpdateContext);
  // Memory from CRYPTO_malloc has to go back through CRYPTO_free, which is why the holder has its
  // own deleter.
  THold<unsigned char> buffer(static_cast<unsigned char*>(Need(ossl::CRYPTO_malloc, "CRYPTO_malloc")(length, nullptr, 0)),
                              [](unsigned char* b) { ossl::CRYPTO_free(b, nullptr, 0); });
  if (!buffer || ossl::EVP_DigestSignFinal(ctx.get(), buffer.get(), &length) != 1)
    throw Exception(RSJWTUnableUpdateContext);
  // The second call has set length to the bytes really written, so the copy is cut to that and not
  // to the size first reported.
  return TIdBytes(buffer.get(), buffer.get() + length);
}

bool TvrnHTTP_JWT_RSA::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                  const std::string& aSignature, const std::string& aPublicKey,
                                  TvrnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureOpenSSLLoaded();
  LoadMethods();
  TClearErrorsOnExit clear;
  // The key is loaded before the signature is looked at, so an unusable key raises even when the
  // signature is malformed as well.
  Need(ossl::RSA_free, "RSA_free");
  THold<ossl::RSA> key;
  {
    THold<ossl::BIO> bio = MemoryBIO(aPublicKey.data(), aPublicKey.size());
    // PEM has two forms of RSA public key, and each needs its own reader. Copy counts from 1, and
    // the begin line of the bare RSA form is exactly 30 characters long, so only a text that
    // starts with it takes the first reader; others go to the general "PUBLIC KEY" reader.
    ossl::RSA* rsa = Copy(aPublicKey, 1, 30) == "-----BEGIN RSA PUBLIC KEY-----"
                         ? Need(ossl::PEM_read_bio_RSAPublicKey, "PEM_read_bio_RSAPublicKey")(bio.get(), nullptr,
                                                                                              nullptr, nullptr)
                         : Method(GPEM_read_bio_RSA_PUBKEY)(bio.get(), nullptr, nullptr, nullptr);
    key = THold<ossl::RSA>(rsa, [](ossl::RSA* r) { ossl::RSA_free(r); });
  }
  if (!key) throw Exception(RSJWTCannotLoadPublicKey);
  TIdBytes signature;
  // Text that is not strict base64url is a bad signature and not an error, so it gives false.
  if (!DecodeJWTSignatureSegment(aSignature, signature)) return false;
  const TIdBytes input = SigningInput(aHeader, aPayload);
  // 64 bytes hold the longest of the three digests, that of SHA-512.
  unsigned char digest[64];
  // The starting values serve jwtRS256. Length, type and hash function must change together,
  // because RSA_verify compares the type and the digest with what the signature carries.
  unsigned int digestLength = 32;
  int type = 672;  // NID_sha256
  SHA_t sha = Method(GSHA256);
  if (aAlgorithm == jwtRS384) {
    digestLength = 48;
    type = 673;
    sha = Method(GSHA384);
  } else if (aAlgorithm == jwtRS512) {
    digestLength = 64;
    type = 674;
    sha = Method(GSHA512);
  }
  sha(input.data(), input.size(), digest);
  // Only a result of 1 means that the signature matches.
  return Method(GRSA_verify)(type, digest, digestLength, signature.data(), static_cast<unsigned int>(signature.size()),
                             key.get()) == 1;
}

// ---------------------------------------------------------------------------------------------
// ECDSA
// ---------------------------------------------------------------------------------------------

size_t TvrnHTTP_JWT_ES::SignatureLength(TvrnHTTP_JWT_Algorithm aAlgorithm) {
  // r and s stand side by side, each as wide as the curve's order in whole bytes: 256 bits take 32
  // and give 64, 384 bits take 48 and give 96, and 521 bits round up to 66 and give 132.
  switch (aAlgorithm) {
    case jwtES256:
      return 64;
    case jwtES384:
      return 96;
    case jwtES512:
      return 132;
    default:
      return 0;
  }
}

int TvrnHTTP_JWT_ES::CurveOf(TvrnHTTP_JWT_Algorithm aAlgorithm) {
  // OnCurveOf compares these with the number OpenSSL reports for a key's group, so they must stay
  // OpenSSL's own identifiers.
  switch (aAlgorithm) {
    case jwtES256:
      return 415;  // NID_X9_62_prime256v1
    case jwtES384:
      return 715;  // NID_secp384r1
    case jwtES512:
      return 716;  // NID_secp521r1
    default:
      return 0;
  }
}

// Binds what signing and verifying need together, except the reader of public keys, which
// DoValidate binds itself. It must run before an EC_KEY is held, because the holder's deleter goes
// through GEC_KEY_free.
void TvrnHTTP_JWT_ES::LoadMethods() {
  BindMethod(GECDSA_do_sign, "ECDSA_do_sign");
  BindMethod(GECDSA_SIG_free, "ECDSA_SIG_free");
  BindMethod(GBN_num_bits, "BN_num_bits");
  BindMethod(GBN_bn2bin, "BN_bn2bin");
  BindMethod(GBN_bin2bn, "BN_bin2bn");
  BindMethod(GECDSA_do_verify, "ECDSA_do_verify");
  BindMethod(GEC_KEY_free, "EC_KEY_free");
  BindMethod(GECDSA_SIG_new, "ECDSA_SIG_new");
  // The signature's r and s are reached through these since OpenSSL 1.1 made it opaque.
  BindMethod(GECDSA_SIG_get0, "ECDSA_SIG_get0");
  BindMethod(GECDSA_SIG_set0, "ECDSA_SIG_set0");
  BindMethod(GBN_free, "BN_free");
  // The key's curve must be the algorithm's (RFC 7518 section 3.4).
  BindMethod(GEC_KEY_get0_group, "EC_KEY_get0_group");
  BindMethod(GEC_GROUP_get_curve_name, "EC_GROUP_get_curve_name");
}

TIdBytes TvrnHTTP_JWT_ES::DoSign(const TIdBytes& aValue, const TIdBytes& aKey, TvrnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureOpenSSLLoaded();
  LoadMethods();
  TClearErrorsOnExit clear;
  Need(ossl::EVP_PKEY_free, "EVP_PKEY_free");
  THold<ossl::EVP_PKEY> pkey;
  {
    THold<ossl::BIO> bio = MemoryBIO(aKey.data(), aKey.size());
    pkey = THold<ossl::EVP_PKEY>(
        Need(ossl::PEM_read_bio_PrivateKey, "PEM_read_bio_PrivateKey")(bio.get(), nullptr, nullptr, nullptr),
        [](ossl::EVP_PKEY* p) { ossl::EVP_PKEY_free(p); });
  }
  if (!pkey) throw Exception(RSJWTUnableLoadPrivateKey);
  // get1 returns a reference of its own, freed apart from pkey. It gives null when the PEM text
  // holds a key of another kind, such as RSA.
  THold<ossl::EC_KEY> eckey(Need(ossl::EVP_PKEY_get1_EC_KEY, "EVP_PKEY_get1_EC_KEY")(pkey.get()),
                            [](ossl::EC_KEY* k) { Method(GEC_KEY_free)(k); });
  if (!eckey) throw Exception(RSJWTUnableGetECKey);
  // Another curve's numbers do not fit the algorithm's halves, or fit where a verifier on the
  // algorithm's curve cannot use them.
  if (!OnCurveOf(eckey.get(), aAlgorithm)) throw Exception(RSJWTUnableSignECDSA);
  const TIdBytes digest = ESDigest(aValue, aAlgorithm);
  // The result is a structure with two numbers, not the byte form a token carries; the steps below
  // turn it into that form.
  THold<ECDSA_SIG> sig(Method(GECDSA_do_sign)(digest.data(), static_cast<int>(digest.size()), eckey.get()),
                       [](ECDSA_SIG* s) { Method(GECDSA_SIG_free)(s); });
  if (!sig) throw Exception(RSJWTUnableSignECDSA);
  // r and s, big-endian, each left-filled with zeros to half the length.
  const size_t length = SignatureLength(aAlgorithm);
  const size_t half = length / 2;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // get0 lends the two numbers: they still belong to sig, so they are not freed here and are valid
  // only while sig lives.
  Method(GECDSA_SIG_get0)(sig.get(), &r, &s);
  // Rounds the bits up to whole bytes: 250 bits give 32, and 248 bits give 31.
  const size_t rLength = static_cast<size_t>((Method(GBN_num_bits)(r) + 7) / 8);
  const size_t sLength = static_cast<size_t>((Method(GBN_num_bits)(s) + 7) / 8);
  // A key of a larger curve than the algorithm's gives numbers that do not fit their halves.
  if (rLength > half || sLength > half) throw Exception(RSJWTUnableSignECDSA);
  // Starts as zeros, which become the left fill. BN_bn2bin writes no leading zeros, so each number
  // is placed to end at the edge of its half. For ES256 with an r of 31 bytes and an s of 32, r is
  // written at 1 and s at 32, and byte 0 remains zero.
  TIdBytes result(length, 0);
  Method(GBN_bn2bin)(r, result.data() + half - rLength);
  Method(GBN_bn2bin)(s, result.data() + length - sLength);
  return result;
}

bool TvrnHTTP_JWT_ES::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                 const std::string& aSignature, const std::string& aPublicKey,
                                 TvrnHTTP_JWT_Algorithm aAlgorithm) {
  EnsureOpenSSLLoaded();
  // Bound on its own because the key is read before LoadMethods runs.
  BindMethod(GPEM_read_bio_PUBKEY, "PEM_read_bio_PUBKEY");
  TClearErrorsOnExit clear;
  Need(ossl::EVP_PKEY_free, "EVP_PKEY_free");
  THold<ossl::EVP_PKEY> pkey;
  {
    THold<ossl::BIO> bio = MemoryBIO(aPublicKey.data(), aPublicKey.size());
    pkey = THold<ossl::EVP_PKEY>(Method(GPEM_read_bio_PUBKEY)(bio.get(), nullptr, nullptr, nullptr),
                                 [](ossl::EVP_PKEY* p) { ossl::EVP_PKEY_free(p); });
  }
  if (!pkey) throw Exception(RSJWTCannotLoadPublicKey);
  // Has to come before the next statement, whose deleter and curve check use the slots it fills.
  LoadMethods();
  THold<ossl::EC_KEY> eckey(Need(ossl::EVP_PKEY_get1_EC_KEY, "EVP_PKEY_get1_EC_KEY")(pkey.get()),
                            [](ossl::EC_KEY* k) { Method(GEC_KEY_free)(k); });
  if (!eckey) throw Exception(RSJWTCannotGetECKey);
  // A key on the wrong curve is a matter of configuration and not of this signature, so it raises
  // and names the algorithm.
  if (!OnCurveOf(eckey.get(), aAlgorithm))
    throw Exception(Format(RSJWTECCurveMismatch, {JWTAlgorithmToString(aAlgorithm)}));
  // Exactly r and s at the algorithm's width, in the one spelling base64url allows: a longer,
  // shorter or refilled signature is another text for the same numbers.
  TIdBytes bytes;
  if (!DecodeJWTSignatureSegment(aSignature, bytes) || bytes.size() != SignatureLength(aAlgorithm)) return false;
  THold<ECDSA_SIG> sig(Method(GECDSA_SIG_new)(), [](ECDSA_SIG* s) { Method(GECDSA_SIG_free)(s); });
  if (!sig) return false;
  // The length test above makes this an exact half, 32 for ES256, so the two reads below cover the
  // bytes with nothing left over.
  const int half = static_cast<int>(bytes.size() / 2);
  // The null last argument makes BN_bin2bn allocate a new number. Leading zero bytes from the fill
  // do not change its value.
  BIGNUM* r = Method(GBN_bin2bn)(bytes.data(), half, nullptr);
  BIGNUM* s = Method(GBN_bin2bn)(bytes.data() + half, half, nullptr);
  // On success set0 hands r and s to sig, whose deleter then frees them, and freeing them here as
  // well would free them twice. On failure they still belong to this method, and either may be
  // null.
  if (!r || !s || Method(GECDSA_SIG_set0)(sig.get(), r, s) != 1) {
    if (r) Method(GBN_free)(r);
    if (s) Method(GBN_free)(s);
    return false;
  }
  const TIdBytes digest = ESDigest(SigningInput(aHeader, aPayload), aAlgorithm);
  // The call gives 1 for a match, 0 for a mismatch and -1 for an error, so the comparison with 1
  // keeps an error from counting as true.
  return Method(GECDSA_do_verify)(digest.data(), static_cast<int>(digest.size()), sig.get(), eckey.get()) == 1;
}

}  // namespace vrn
