#include "loadrun_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "rtl/sysutils.h"

namespace vrn {

namespace {

constexpr int64_t cMiB = 1024 * 1024;
constexpr Integer cMaxCount = std::numeric_limits<Integer>::max();

// The first number in aFile; -1 when it cannot be read (or says "max").
int64_t NumberIn(const std::string& aFile) {
  std::ifstream in(aFile);
  int64_t n = -1;
  if (!(in >> n)) return -1;
  return n;
}

// The value after aKey in /proc/meminfo (kB there), in bytes; -1 when it is not there.
int64_t MemInfoBytes(const std::string& aKey) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == aKey + ":") return kb * 1024;
  }
  return -1;
}

// The threads the whole system runs now: the fourth field of /proc/loadavg is "running/total".
int64_t SystemThreads() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, counts;
  if (!(in >> a >> b >> c >> counts)) return -1;
  const size_t slash = counts.find('/');
  return slash == std::string::npos ? -1 : std::atoll(counts.c_str() + slash + 1);
}

// The root of aController's control-group hierarchy ("pids", "memory") and this process's
// group in it: cgroup v1 names the controller on a line of its own, v2 has the one line "0::".
// False when there is none.
bool ControlGroup(const std::string& aController, std::string& aRoot, std::string& aGroup) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  bool unified = false;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      aRoot = "/sys/fs/cgroup";
      aGroup = group;
      unified = true;
    }
    std::stringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) {
      if (c != aController) continue;
      aRoot = "/sys/fs/cgroup/" + aController;
      aGroup = group;
      return true;
    }
  }
  return unified;
}

// A control group's limit and use (its files aLimit and aUse): the group's own folder, or, in a
// container that shows only its own group as the root, the root's.
bool ControlGroupLimit(const std::string& aController, const char* aLimit, const char* aUse, int64_t& aMax,
                       int64_t& aCurrent) {
  std::string root, group;
  if (!ControlGroup(aController, root, group)) return false;
  for (const std::string& folder : {root + group, root}) {
    aMax = NumberIn(folder + "/" + aLimit);
    aCurrent = NumberIn(folder + "/" + aUse);
    if (aMax > 0 && aCurrent >= 0) return true;
  }
  return false;
}

std::string N(int64_t aValue) { return std::to_string(aValue); }

}  // namespace

void CheckConnectionCount(Integer aInstances, Integer aConnections, bool aServerCopy, bool aCopyOnCompletionPort) {
  const int64_t connections = aConnections;
  const std::string what = "-i '" + N(aInstances) + "': " + N(connections) + " connections" +
                           (aConnections != aInstances ? " (the largest round of the \"all\" series)" : "") +
                           (aServerCopy ? " and the server copy's" : "") + " need ";
  auto refuse = [&](const std::string& aNeed, const std::string& aLimit) {
    throw EArgumentException(what + aNeed + ", more than " + aLimit + ": use fewer connections or raise the limit");
  };

  // Open files: each process holds its own connections' sockets; the copy inherits this limit.
  const int64_t files = connections + cvrnFileReserve;
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(files) > nofile.rlim_cur) {
    if (nofile.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(files) > nofile.rlim_max)
      refuse(N(files) + " open files", "the limit of " + N(static_cast<int64_t>(nofile.rlim_max)) +
                                            " (RLIMIT_NOFILE, ulimit -Hn)");
    nofile.rlim_cur = static_cast<rlim_t>(files);
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0)
      refuse(N(files) + " open files", "the limit of " + N(static_cast<int64_t>(nofile.rlim_cur)) +
                                            " (RLIMIT_NOFILE, ulimit -n), which could not be raised");
  }

  // Threads: a read thread per client, and per served connection on the copy's own engine. The
  // user's limit does not bind the superuser.
  const int64_t threads = connections * (aServerCopy && !aCopyOnCompletionPort ? 2 : 1) + cvrnThreadReserve;
  const std::string needThreads = N(threads) + " threads";
  rlimit nproc{};
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(threads) > nproc.rlim_cur)
    refuse(needThreads, "the user's limit of " + N(static_cast<int64_t>(nproc.rlim_cur)) + " (RLIMIT_NPROC, ulimit -u)");
  if (const int64_t inUse = SystemThreads(); inUse >= 0) {
    for (const char* file : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
      const int64_t max = NumberIn(file);
      if (max > 0 && threads > max - inUse)
        refuse(needThreads, "the " + N(max - inUse) + " the system has room for (" + file + " " + N(max) + ", " +
                                N(inUse) + " in use)");
    }
  }
  int64_t maxTasks = 0, tasks = 0;
  if (ControlGroupLimit("pids", "pids.max", "pids.current", maxTasks, tasks) && threads > maxTasks - tasks)
    refuse(needThreads, "the " + N(maxTasks - tasks) + " its control group has room for (pids.max " + N(maxTasks) +
                            ", " + N(tasks) + " in use)");

  // Memory, at what one connection costs each side.
  const int64_t sides = aServerCopy ? 2 : 1;
  const int64_t memory = connections * cvrnConnectionMemory * sides;
  const std::string needMemory = "about " + N(memory / cMiB) + " MiB (" + N(cvrnConnectionMemory / 1024) +
                                 " KiB a connection" + (aServerCopy ? " and side" : "") + ")";
  if (const int64_t available = MemInfoBytes("MemAvailable"); available > 0 && memory > available)
    refuse(needMemory, "the " + N(available / cMiB) + " MiB the system has available (MemAvailable)");
  // A control group's use counts the file cache it can give back: only its limit is compared.
  int64_t maxMemory = 0, used = 0;
  if ((ControlGroupLimit("memory", "memory.max", "memory.current", maxMemory, used) ||
       ControlGroupLimit("memory", "memory.limit_in_bytes", "memory.usage_in_bytes", maxMemory, used)) &&
      memory > maxMemory)
    refuse(needMemory, "the limit of its control group, " + N(maxMemory / cMiB) + " MiB");
  // Address space: each thread's stack, and the C library's heaps, one for each of up to eight
  // threads a processor, each reserving 64 MiB.
  rlimit as{};
  const int64_t heaps = std::min<int64_t>(connections, 8 * std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1));
  const int64_t space = cvrnAddressSpaceBase + connections * cvrnConnectionAddressSpace + heaps * cvrnHeapAddressSpace;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(space) > as.rlim_cur)
    refuse("about " + N(space / cMiB) + " MiB of address space (" + N(cvrnConnectionAddressSpace / 1024) +
               " KiB a connection for its thread, and 64 MiB for each of " + N(heaps) + " heaps)",
           "the limit of " + N(static_cast<int64_t>(as.rlim_cur / cMiB)) + " MiB (RLIMIT_AS, ulimit -v)");
}

Integer LargestConnectionCount(bool aServerCopy, bool aCopyOnCompletionPort, std::string& aRefusal) {
  aRefusal.clear();
  // What the check needs grows with the count: the largest it lets through is found by halving.
  auto passes = [&](Integer aCount, std::string* aWhy) {
    try {
      CheckConnectionCount(aCount, aCount, aServerCopy, aCopyOnCompletionPort);
      return true;
    } catch (const EArgumentException& e) {
      if (aWhy) *aWhy = e.Message();
      return false;
    }
  };
  if (passes(cMaxCount, nullptr)) return cMaxCount;
  Integer fits = 0, fails = cMaxCount;
  while (fails - fits > 1) {
    const Integer middle = fits + (fails - fits) / 2;
    if (passes(middle, nullptr)) fits = middle;
    else fails = middle;
  }
  std::string refusal;
  passes(fails, &refusal);
  const size_t lead = refusal.find("': ");
  aRefusal = lead == std::string::npos ? refusal : refusal.substr(lead + 3);
  return fits;
}

}  // namespace vrn
