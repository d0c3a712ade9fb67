/*
 * Turns PEM files in a folder tree into certificate entries, finds one by thumbprint and adds new
 * files. The environment gives the root, the location and store name give the folder, and a read
 * passes each file's text through the installed crypto table. A lookup reads the whole store and
 * compares; an addition parses the text first, because the thumbprint names the file. The table
 * pointer is the one piece of state kept in memory, and until it is set reads yield no entries and
 * additions fail.
 */
#include "platform/cert_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rtl/sysutils.h"

namespace vrn {

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// table it points to as filled in before the call that installed it.
std::atomic<const TCertificateCrypto*> GCrypto{nullptr};

const char* LocationFolder(TCertStoreLocation ALocation) {
  return ALocation == cslLocalMachine ? "LocalMachine" : "CurrentUser";
}

// An empty HOME counts as unset: taken as it is, it would put the default root under
// "/.local/share". The password database comes next, then the temporary folder.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return GetTempDir();
}

// Only the last extension counts, so "X.pem.new", the name AddStoredCertificate writes under, is
// ".new" here and a reader passes it over.
bool IsCertificateFile(const std::filesystem::path& APath) {
  const std::string ext = APath.extension().string();
  return SameText(ext, ".pem") || SameText(ext, ".crt") || SameText(ext, ".cer");
}

bool ReadWholeFile(const std::string& AName, std::string& VText) {
  std::ifstream in(AName, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  VText = text.str();
  return true;
}

// The thumbprint in a request: its hexadecimal digits upper-cased, separators dropped; empty
// when anything else is in it or it is not 40 digits long.
std::string NormalThumbprint(std::string_view AText) {
  std::string digits;
  for (char c : AText) {
    // Only spaces and colons are dropped; a hyphen or a tab makes the whole text no thumbprint.
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    digits += UpCase(c);
  }
  return digits.size() == 40 ? digits : std::string();
}

// Creates the missing folders of a path; the ones it makes only their owner may enter, as a
// store may hold private keys.
bool MakeFolders(const std::string& AFolder) {
  std::string path;
  std::stringstream parts(AFolder);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // The path grows one part at a time: "/a/b/" is tried as "/", "/a/" and "/a/b/". The leading
    // slash gives an empty part, which must still add its "/" to keep the path absolute.
    path += part + "/";
    if (part.empty() || DirectoryExists(path)) continue;
    // EEXIST is let through because another thread or process may have made the folder since the
    // check; the last check tells whether a folder really stands there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return DirectoryExists(AFolder);
}

}  // namespace

void SetCertificateCrypto(const TCertificateCrypto* ACrypto) { GCrypto.store(ACrypto, std::memory_order_release); }

const TCertificateCrypto* CertificateCrypto() { return GCrypto.load(std::memory_order_acquire); }

std::string ThumbprintText(const uint8_t* ABytes, size_t ALength) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(ALength * 2);
  for (size_t i = 0; i < ALength; ++i) {
    // High half first: the byte 0xA5 gives "A5".
    text += kDigits[ABytes[i] >> 4];
    text += kDigits[ABytes[i] & 15];
  }
  return text;
}

std::string CertStoreRoot() {
  if (const char* root = std::getenv(CertStoreRootVariable); root && *root) return IncludeTrailingPathDelimiter(root);
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string base = data && *data ? std::string(data) : HomeFolder() + "/.local/share";
  return IncludeTrailingPathDelimiter(base) + "vrnLoadrun/certificates/";
}

std::string CertStoreFolder(TCertStoreLocation ALocation, std::string_view AStoreName) {
  const std::string parent = CertStoreRoot() + LocationFolder(ALocation) + "/";
  std::error_code error;
  // With the error code given, a parent that can't be opened yields no entries instead of raising,
  // and the name is then used as it was asked for.
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (SameText(name, AStoreName) && entry.is_directory(error)) return parent + name + "/";
  }
  return parent + std::string(AStoreName) + "/";
}

bool ReadCertificateStore(TCertStoreLocation ALocation, std::string_view AStoreName,
                          std::vector<TStoredCertificate>& VCertificates) {
  // Cleared before any check, so a false return leaves no entries of an earlier call.
  VCertificates.clear();
  // A name that would leave the location's folder names no store.
  if (AStoreName.empty() || AStoreName.find('/') != std::string_view::npos || AStoreName == "." ||
      AStoreName == "..")
    return false;
  const std::string folder = CertStoreFolder(ALocation, AStoreName);
  if (!DirectoryExists(folder)) return false;
  const TCertificateCrypto* crypto = CertificateCrypto();
  // The folder is there but nothing can parse it: the store counts as existing and empty.
  if (!crypto) return true;
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file(error) && IsCertificateFile(entry.path())) files.push_back(entry.path().string());
  // A directory is listed in no set order; sorting keeps the entries, and which of two equal
  // thumbprints a lookup meets first, the same from call to call.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    std::string text, key;
    std::vector<TStoredCertificate> certificates;
    if (!ReadWholeFile(file, text) || !crypto->ReadPEM(text, certificates, key) || certificates.empty()) continue;
    // Must come before the loop below moves the entries away. With three certificates in a file,
    // the first gets the PEM of the second and third as its chain; those two also become entries,
    // without the file's key.
    for (size_t i = 1; i < certificates.size(); ++i) certificates[0].ChainPEM += certificates[i].CertificatePEM;
    certificates[0].PrivateKeyPEM = key;
    for (TStoredCertificate& certificate : certificates) {
      certificate.FileName = file;
      VCertificates.push_back(std::move(certificate));
    }
  }
  return true;
}

bool FindStoredCertificate(std::string_view AStoreName, std::string_view AThumbprint, TStoredCertificate& VCertificate,
                           TCertStoreLocation ALocation) {
  const std::string wanted = NormalThumbprint(AThumbprint);
  if (wanted.empty()) return false;
  std::vector<TStoredCertificate> certificates;
  // The result isn't needed: a store that can't be read leaves the list empty, and the search
  // finds nothing.
  ReadCertificateStore(ALocation, AStoreName, certificates);
  for (TStoredCertificate& certificate : certificates)
    if (certificate.Thumbprint == wanted) {
      VCertificate = std::move(certificate);
      return true;
    }
  return false;
}

std::string AddStoredCertificate(TCertStoreLocation ALocation, std::string_view AStoreName, const std::string& APEMText) {
  const TCertificateCrypto* crypto = CertificateCrypto();
  std::vector<TStoredCertificate> certificates;
  std::string key;
  if (!crypto || !crypto->ReadPEM(APEMText, certificates, key) || certificates.empty()) return {};
  if (AStoreName.empty() || AStoreName.find('/') != std::string_view::npos || AStoreName == "." ||
      AStoreName == "..")
    return {};
  const std::string folder = CertStoreFolder(ALocation, AStoreName);
  if (!MakeFolders(folder)) return {};
  // Named by thumbprint, so adding the same certificate again replaces its file.
  const std::string name = folder + certificates[0].Thumbprint + ".pem";
  const std::string temporary = name + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  size_t written = 0;
  // A write may take only part of the text, so it goes on from what was taken; an interrupted one
  // is repeated, and any other stop shows below as a short count.
  while (written < APEMText.size()) {
    const ssize_t n = ::write(fd, APEMText.data() + written, APEMText.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The order matters: close runs in every case and may report a late write error, and only a
  // complete file is renamed over the final name, so readers find the old file or the whole new
  // one.
  const bool ok = ::close(fd) == 0 && written == APEMText.size() && ::rename(temporary.c_str(), name.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return {};
  }
  return certificates[0].Thumbprint;
}

}  // namespace vrn
