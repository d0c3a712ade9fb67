// Files of test data handed to outside programs (curl -d @file, nghttp -d file). Each is made
// under a name of its own: copies of a test program run side by side (the server tests once per
// transport under ctest, other builds on the same machine), and a fixed name lets one copy
// rewrite the file while the other's peer is still reading it, which sends a short body.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrn::test {

class TTempFile {
 public:
  // aSize octets, octet i being aByte(i); aName shows in the file's name.
  TTempFile(const std::string& aName, size_t aSize, const std::function<char(size_t)>& aByte) {
    std::string pattern = ::testing::TempDir() + "vrn_" + aName + "_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a file under " + ::testing::TempDir());
    FPath = name.data();
    std::string chunk;
    for (size_t done = 0; done < aSize;) {
      chunk.clear();
      for (size_t i = 0; i < 65536 && done + i < aSize; ++i) chunk += aByte(done + i);
      for (size_t at = 0; at < chunk.size();) {
        const ssize_t n = write(fd, chunk.data() + at, chunk.size() - at);
        if (n <= 0) {
          close(fd);
          unlink(FPath.c_str());
          throw std::runtime_error("cannot write " + FPath);
        }
        at += static_cast<size_t>(n);
      }
      done += chunk.size();
    }
    close(fd);
  }
  ~TTempFile() { unlink(FPath.c_str()); }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

}  // namespace vrn::test
