// Test files that take long to make (keys and certificates from the openssl tool) are made once
// for all the processes of a test program, not once per process: ctest runs every test in a
// process of its own, and a set of certificates made per test cost more than most tests.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace vrn::test {

// The folder (with its trailing slash) for the set aName of this build of the test program on
// this day, next to the program: a new build may make its files differently, and certificates
// made in it are valid for a few days only. Sets of the same name left by an earlier build of
// the program are removed when a new build first asks.
inline std::string FixtureFolder(const std::string& aName) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  struct stat status{};
  if (error || stat(program.c_str(), &status) != 0) throw std::runtime_error("cannot find the test program");
  const fs::path root = program.parent_path() / "fixtures" / program.filename();
  fs::create_directories(root, error);
  const std::string build = std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  const std::string day = std::to_string(std::time(nullptr) / 86400);
  const fs::path folder = root / (aName + "-" + build + "-" + day);
  if (!fs::exists(folder, error)) {
    const std::string prefix = aName + "-";
    for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
      std::string name = entry.path().filename().string();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) name.resize(name.size() - 5);
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      if (rest.find_first_not_of("0123456789.-") != std::string::npos) continue;  // another set's name
      if (rest.compare(0, build.size() + 1, build + "-") != 0) fs::remove_all(entry.path(), error);
    }
  }
  return folder.string() + "/";
}

// aFolder (with its trailing slash) once aMake has filled it. The first process to ask makes it
// while the others wait on a lock beside it; a process that died while making it leaves no mark
// of completion, and the next one starts again.
inline std::string MadeOnce(const std::string& aFolder, const std::function<void(const std::string&)>& aMake) {
  namespace fs = std::filesystem;
  const std::string folder = aFolder.back() == '/' ? aFolder.substr(0, aFolder.size() - 1) : aFolder;
  const std::string lockName = folder + ".lock";
  const int lock = open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) throw std::runtime_error("cannot open " + lockName);
  struct TUnlock {
    int Fd;
    ~TUnlock() { close(Fd); }
  } unlock{lock};
  while (flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("cannot lock " + lockName);
  const fs::path complete = fs::path(folder) / ".complete";
  std::error_code error;
  if (!fs::exists(complete, error)) {
    fs::remove_all(folder, error);
    fs::create_directories(folder);
    aMake(folder + "/");
    std::ofstream(complete.string()) << "made\n";
  }
  return folder + "/";
}

}  // namespace vrn::test
