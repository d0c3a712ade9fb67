// What the token tests share: keys of every JWT family made at test time with the openssl tool,
// the RFC 7515 appendix A examples, and the Python jwt module as a peer.
#pragma once

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/jwt_model.h"
#include "common/peer_process.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

// A PEM file and its text.
struct TPemFile {
  std::string Path;
  std::string Text;
};

// Key pairs made once per build of the test program (shared by its processes): RSA 2048 bits (PKCS#8 and traditional private forms,
// SubjectPublicKeyInfo and PKCS#1 public forms), EC on P-256, P-384 and P-521, and a second
// RSA and P-256 pair to stand for a wrong key.
struct TJWTKeys {
  TPemFile RSAPrivate, RSAPrivateTraditional, RSAPublic, RSAPublicPKCS1, OtherRSAPrivate, OtherRSAPublic;
  TPemFile EC256Private, EC256Public, EC384Private, EC384Public, EC521Private, EC521Public;
  TPemFile OtherEC256Private, OtherEC256Public;
  std::string Dir;

  static const TJWTKeys& Get() {
    static const TJWTKeys keys = Make();
    return keys;
  }

  // The private and public key of an RS or ES algorithm.
  const TPemFile& Private(TvrnHTTP_JWT_Algorithm aAlgorithm) const {
    if (IsJWTAlgorithmRS(aAlgorithm)) return RSAPrivate;
    return aAlgorithm == jwtES384 ? EC384Private : aAlgorithm == jwtES512 ? EC521Private : EC256Private;
  }
  const TPemFile& Public(TvrnHTTP_JWT_Algorithm aAlgorithm) const {
    if (IsJWTAlgorithmRS(aAlgorithm)) return RSAPublic;
    return aAlgorithm == jwtES384 ? EC384Public : aAlgorithm == jwtES512 ? EC521Public : EC256Public;
  }

 private:
  static TPemFile Load(const std::string& aPath) { return {aPath, ReadTextFile(aPath)}; }
  static void PublicOf(const std::string& aPrivate, const std::string& aPublic) {
    RunOpenSSL({"pkey", "-in", aPrivate, "-pubout", "-out", aPublic});
  }
  // The files, made once for every process of this build (see common/fixture_folder.h).
  static void MakeFiles(const std::string& aDir) {
    auto rsa = [&](const std::string& aName) {
      RunOpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", aDir + aName + ".pem"});
      PublicOf(aDir + aName + ".pem", aDir + aName + ".pub");
    };
    auto ec = [&](const std::string& aName, const std::string& aCurve) {
      RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + aCurve, "-out",
                  aDir + aName + ".pem"});
      PublicOf(aDir + aName + ".pem", aDir + aName + ".pub");
    };
    rsa("rsa");
    rsa("other-rsa");
    RunOpenSSL({"rsa", "-in", aDir + "rsa.pem", "-traditional", "-out", aDir + "rsa-traditional.pem"});
    RunOpenSSL({"rsa", "-in", aDir + "rsa.pem", "-RSAPublicKey_out", "-out", aDir + "rsa-pkcs1.pub"});
    ec("ec256", "P-256");
    ec("ec384", "P-384");
    ec("ec521", "P-521");
    ec("other-ec256", "P-256");
  }
  static TJWTKeys Make() {
    TJWTKeys k;
    k.Dir = MadeOnce(FixtureFolder("jwt-keys"), MakeFiles);
    k.RSAPrivate = Load(k.Dir + "rsa.pem");
    k.RSAPrivateTraditional = Load(k.Dir + "rsa-traditional.pem");
    k.RSAPublic = Load(k.Dir + "rsa.pub");
    k.RSAPublicPKCS1 = Load(k.Dir + "rsa-pkcs1.pub");
    k.OtherRSAPrivate = Load(k.Dir + "other-rsa.pem");
    k.OtherRSAPublic = Load(k.Dir + "other-rsa.pub");
    k.EC256Private = Load(k.Dir + "ec256.pem");
    k.EC256Public = Load(k.Dir + "ec256.pub");
    k.EC384Private = Load(k.Dir + "ec384.pem");
    k.EC384Public = Load(k.Dir + "ec384.pub");
    k.EC521Private = Load(k.Dir + "ec521.pem");
    k.EC521Public = Load(k.Dir + "ec521.pub");
    k.OtherEC256Private = Load(k.Dir + "other-ec256.pem");
    k.OtherEC256Public = Load(k.Dir + "other-ec256.pub");
    return k;
  }
};

// The PEM text as the key options hold it: one line each.
inline void SetLines(TStrings* aLines, const std::string& aText) { aLines->SetText(aText); }

// RFC 7515 appendix A: the examples' segments, keys and signatures.
namespace rfc7515 {
// {"typ":"JWT",CR LF "alg":"HS256"} and {"iss":"joe",CR LF "exp":1300819380,CR LF
// "http://example.com/is_root":true}
inline const std::string cHS256Header = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9";
inline const std::string cPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
// The A.1 key (the JWK "k" value, decoded) and signature.
inline const std::string cHS256Key =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
inline const std::string cHS256Signature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// A.2: {"alg":"RS256"}, the example's RSA key as PEM, and its signature.
inline const std::string cRS256Header = "eyJhbGciOiJSUzI1NiJ9";
inline const std::string cRS256PrivateKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd/wWJcyQoTbji9k0\n"
    "l8W26mPddxHmfHQp+Vaw+4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL+yRT+SFd2lZS+pC\n"
    "gNMsD1W/YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb/7OMg0LOL+bSf63kpaSHSX\n"
    "ndS5z5rexMdbBYUsLA9e+KXBdQOS+UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uD\n"
    "Zlxvb3qCo5ZwKh9kG4LT6/I5IhlJH7aGhyxXFvUK+DWNmoudF8NAco9/h9iaGNj8\n"
    "q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQIDAQABAoIBABKucaRpzQorw35S\n"
    "bEUAVx8dYXUdZOlJcHtiWQ+dC6V8ljxAHj/PLyzTveyI5QO/xkObCyjIL303l2cf\n"
    "UhPu2MFaJdjVzqACXuOrLot/eSFvxjvqVidTtAZExqFRJ9mylUVAoLvhowVWmC1O\n"
    "n95fZCXxTUtxNEG1Xcc7m0rtzJKs45J+N/V9DP1edYH6USyPSWGp6wuA+KgHRnKK\n"
    "Vf9GRx80JQY7nVNkL17eHoTWEwga+lwi0FEoW9Y7lDtWXYmKBWhUE+U8PGxlJf8f\n"
    "40493HDw1WRQ/aSLoS4QTp3rn7gYgeHEvfJdkkf0UMhlknlo53M09EFPdadQ4TlU\n"
    "bjqKc50CgYEA4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH/5IB3jw3bcxGn6QLvnE\n"
    "tfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw/Py5PJdTJNPY8cQn7ouZ2KKDcmnPG\n"
    "BY5t7yLc1QlQ5xHdwW1VhvKn+nXqhJTBgIPgtldC+KDV5z+y2XDwGUcCgYEAuQPE\n"
    "fgmVtjL0Uyyx88GZFF1fOunH3+7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYs\n"
    "p1ZSe7zFYHj7C6ul7TjeLQeZD/YwD66t62wDmpe/HlB+TnBA+njbglfIsRLtXlnD\n"
    "zQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdcCgYAHAp9XcCSrn8wVkMVkKdb7\n"
    "DOX4IKjzdahm+ctDAJN4O/y7OW5FKebvUjdAIt2GuoTZ71iTG+7F0F+lP88jtjP4\n"
    "U4qe7VHoewl4MKOfXZKTe+YCS1XbNvfgwJ3Ltyl1OH9hWvu2yza7q+d5PCsDzqtm\n"
    "27kxuvULVeya+TEdAB1ijQKBgQCH/3r6YrVH/uCWGy6bzV1nGNOdjKc9tmkfOJmN\n"
    "54dxdixdpozCQ6U4OxZrsj3FcOhHBsqAHvX2uuYjagqvo3cOj1TRqNocX40omfCC\n"
    "Mx3bD1yPPf/6TI2XECva/ggqEY2mYzmIiA5LVVmc5nrybr+lssFKneeyxN2Wq93S\n"
    "0iJMdQKBgCGHewxzoa1r8ZMD0LETNrToK423K377UCYqXfg5XMclbrjPbEC3YI1Z\n"
    "NqMtuhdBJqUnBi6tjKMF+34Xf0CUN8ncuXGO2CAYvO8PdyCixHX52ybaDjy1FtCE\n"
    "6yUXjoKNXKvUm7MWGsAYH6f4IegOetN5NvmUMFStCSkh7ixZLkN1\n"
    "-----END RSA PRIVATE KEY-----\n";
inline const std::string cRS256PublicKeyPKCS1 =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIIBCgKCAQEAofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd/wWJcyQoTbji9k0l8W2\n"
    "6mPddxHmfHQp+Vaw+4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL+yRT+SFd2lZS+pCgNMs\n"
    "D1W/YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb/7OMg0LOL+bSf63kpaSHSXndS5\n"
    "z5rexMdbBYUsLA9e+KXBdQOS+UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxv\n"
    "b3qCo5ZwKh9kG4LT6/I5IhlJH7aGhyxXFvUK+DWNmoudF8NAco9/h9iaGNj8q2et\n"
    "hFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQIDAQAB\n"
    "-----END RSA PUBLIC KEY-----\n";
inline const std::string cRS256Signature =
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t"
    "1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12j"
    "zDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe"
    "77Rw";
// A.3: {"alg":"ES256"}, the example's P-256 public key as PEM, and its signature.
inline const std::string cES256Header = "eyJhbGciOiJFUzI1NiJ9";
inline const std::string cES256PublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV7\n"
    "6e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkLJK2KRiMohYjlrQ==\n"
    "-----END PUBLIC KEY-----\n";
inline const std::string cES256Signature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
}  // namespace rfc7515

// The Python jwt module behind tests/peers/jwt_peer.py, one command per call.
class TJWTPeer {
 public:
  TJWTPeer() : FPeer(PythonPeer("jwt_peer.py")) {
    if (!FPeer.WaitForLine("READY", 30000)) throw std::runtime_error("jwt peer did not start: " + FPeer.AllOutput());
  }
  // Its answer line, or "" when none came.
  std::string Call(const std::vector<std::string>& aFields) {
    std::string line;
    for (const std::string& f : aFields) line += (line.empty() ? "" : "\t") + f;
    FPeer.WriteInput(line + "\n");
    return FPeer.ReadLine(30000).value_or("");
  }
  // A token signed by Python, or "" on failure.
  std::string Sign(const std::string& aAlg, const std::string& aKey, const std::string& aPayload) {
    const std::string answer = Call({"sign", aAlg, aKey, aPayload});
    return answer.rfind("TOKEN ", 0) == 0 ? answer.substr(6) : "";
  }
  // "VALID <payload>" or "INVALID <class>".
  std::string Verify(const std::string& aAlg, const std::string& aKey, const std::string& aToken) {
    return Call({"verify", aAlg, aKey, aToken});
  }

 private:
  TPeerProcess FPeer;
};

}  // namespace vrn::test
