// Certificate, key, CA and Diffie-Hellman loading for the TLS context. Each loader reads the
// whole file itself (any path the file system takes) and hands the bytes to OpenSSL as a
// read-only memory BIO, mirroring the matching OpenSSL routine in its result (1 or more success,
// 0 failure) and in the error it puts on the calling thread's queue, so that the context's
// error texts read as OpenSSL's would. The loaders never raise. PEM reads ask the context's
// password callback.
#pragma once

#include <string>

#include "rtl/strings.h"

namespace vrn {

namespace ossl {
struct SSL_CTX;
struct X509;
struct X509_STORE;
struct X509_LOOKUP;
struct OPENSSL_STACK;
}  // namespace ossl

int LoadPKCS12Key(ossl::SSL_CTX* ctx, const std::string& AFileName);
int LoadPKCS12Certificate(ossl::SSL_CTX* ctx, const std::string& AFileName);
int LoadPrivateKeyFile(ossl::SSL_CTX* ctx, const std::string& AFileName, int AType);
int LoadCertificateFile(ossl::SSL_CTX* ctx, const std::string& AFileName, int AType);
// The first certificate of the PEM file as the context's own, the rest as its chain.
int LoadCertificateChainFile(ossl::SSL_CTX* ctx, const std::string& AFileName);
// A new stack of the distinct subject names of the file's certificates, or nil.
ossl::OPENSSL_STACK* LoadClientCAFile(const std::string& AFileName);
// Trusted certificates and CRLs from a PEM file and/or a hashed folder; 1 when one was given
// and loaded, 0 otherwise.
int LoadStoreLocations(ossl::X509_STORE* AStore, const std::string& AFileName, const std::string& APathName);
int LoadDHParamsFile(ossl::SSL_CTX* ctx, const std::string& AFileName, int AType);
int LoadCertFileIntoStore(ossl::X509_LOOKUP* ALookup, const std::string& AFileName, int AType);
int LoadCertCRLFileIntoStore(ossl::X509_LOOKUP* ALookup, const std::string& AFileName, int AType);
// The certificate as text lines (nothing when the library cannot print certificates).
void DumpCertificate(TStrings* AOutput, ossl::X509* AX509);

}  // namespace vrn
