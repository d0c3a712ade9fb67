#include "loadrun_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http_server_api.h"
#include "platform/socket_errors.h"
#include "rtl/sysutils.h"
#include "transport/socket/stack.h"
#include "transport/tcp/server_io_handler.h"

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

void CheckConnectionCount(Integer aInstances, Integer aConnections, const TvrnServerDemand* aServerCopy) {
  const int64_t connections = aConnections;
  const bool copy = aServerCopy != nullptr;
  // "1 connection needs", "2 connections need", "1 connection and the server copy's need".
  const std::string what = "-i '" + N(aInstances) + "': " + N(connections) +
                           (connections == 1 ? " connection" : " connections") +
                           (aConnections != aInstances ? " (the largest round of the \"all\" series)" : "") +
                           (copy ? " and the server copy's" : "") + (connections == 1 && !copy ? " needs " : " need ");
  auto refuse = [&](const std::string& aNeed, const std::string& aLimit) {
    throw EArgumentException(what + aNeed + ", more than " + aLimit + ": use fewer connections or raise the limit");
  };
  // What of a need is the copy's engine's.
  auto engines = [&](int64_t aCount) {
    return copy && aCount > 0 ? " (" + N(aCount) + " of them for the copy's " + aServerCopy->Engine + ")" : "";
  };

  // Open files: each process holds its own connections' sockets, and the copy its engine's
  // descriptors besides; the copy inherits this limit.
  const int64_t engineFiles = copy ? aServerCopy->Descriptors : 0;
  const int64_t files = connections + engineFiles + cvrnFileReserve;
  const std::string needFiles = N(files) + " open files" + engines(engineFiles);
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(files) > nofile.rlim_cur) {
    if (nofile.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(files) > nofile.rlim_max)
      refuse(needFiles, "the limit of " + N(static_cast<int64_t>(nofile.rlim_max)) + " (RLIMIT_NOFILE, ulimit -Hn)");
    nofile.rlim_cur = static_cast<rlim_t>(files);
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0)
      refuse(needFiles, "the limit of " + N(static_cast<int64_t>(nofile.rlim_cur)) +
                            " (RLIMIT_NOFILE, ulimit -n), which could not be raised");
  }

  // Threads: a read thread per client; on the copy, one per served connection when its engine
  // has no pool, and the engine's own. The user's limit does not bind the superuser.
  const int64_t engineThreads = copy ? aServerCopy->Threads : 0;
  const int64_t threads = connections * (copy && aServerCopy->ThreadPerConnection ? 2 : 1) + engineThreads +
                          cvrnThreadReserve;
  const std::string needThreads = N(threads) + " threads" + engines(engineThreads);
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
  const int64_t sides = copy ? 2 : 1;
  const int64_t memory = connections * cvrnConnectionMemory * sides;
  const std::string needMemory = "about " + N(memory / cMiB) + " MiB (" + N(cvrnConnectionMemory / 1024) +
                                 " KiB a connection" + (copy ? " and side" : "") + ")";
  if (const int64_t available = MemInfoBytes("MemAvailable"); available > 0 && memory > available)
    refuse(needMemory, "the " + N(available / cMiB) + " MiB the system has available (MemAvailable)");
  // A control group's use counts the file cache it can give back: only its limit is compared.
  int64_t maxMemory = 0, used = 0;
  if ((ControlGroupLimit("memory", "memory.max", "memory.current", maxMemory, used) ||
       ControlGroupLimit("memory", "memory.limit_in_bytes", "memory.usage_in_bytes", maxMemory, used)) &&
      memory > maxMemory)
    refuse(needMemory, "the limit of its control group, " + N(maxMemory / cMiB) + " MiB");
  // Address space, each process its own (the copy inherits this limit): each thread's stack,
  // and the C library's heaps, one for each of up to eight threads a processor, each reserving
  // 64 MiB.
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return;
  const std::string limit =
      "the limit of " + N(static_cast<int64_t>(as.rlim_cur / cMiB)) + " MiB (RLIMIT_AS, ulimit -v";
  const int64_t space = AddressSpace(connections, 0);
  if (static_cast<rlim_t>(space) > as.rlim_cur)
    throw EArgumentException(
        "-i '" + N(aInstances) + "': " + N(connections) + (connections == 1 ? " connection" : " connections") +
        (aConnections != aInstances ? " (the largest round of the \"all\" series)" : "") +
        (connections == 1 ? " needs" : " need") + " about " + N(space / cMiB) + " MiB of address space (" +
        N(cvrnConnectionAddressSpace / 1024) + " KiB a connection for its thread, and 64 MiB for each of " +
        N(std::min(connections, HeapsAtMost())) + " heaps), more than " + limit +
        "): use fewer connections or raise the limit");
  if (!copy) return;
  // The copy: its engine's threads and its own, and a thread for each connection where it has no
  // pool.
  const int64_t copyThreads =
      aServerCopy->Threads + aServerCopy->ServerThreads + (aServerCopy->ThreadPerConnection ? connections : 0);
  const int64_t copySpace =
      AddressSpace(copyThreads, aServerCopy->ThreadPerConnection ? 0 : connections * cvrnConnectionMemory);
  if (static_cast<rlim_t>(copySpace) > as.rlim_cur)
    throw EArgumentException(
        "-i '" + N(aInstances) + "': the server copy needs about " + N(copySpace / cMiB) +
        " MiB of address space for " + N(connections) + (connections == 1 ? " connection" : " connections") +
        (aServerCopy->Engine.empty() ? " and " + N(aServerCopy->ServerThreads) + " threads of its own"
                                     : ", its " + aServerCopy->Engine + "'s " + N(aServerCopy->Threads) +
                                           " threads and " + N(aServerCopy->ServerThreads) + " of its own") +
        " (" + N(cvrnConnectionAddressSpace / 1024) + " KiB a thread for its stack, and 64 MiB for each of " +
        N(std::min(copyThreads, HeapsAtMost())) + " heaps), more than " + limit +
        ", which the copy has too): raise the limit or use fewer connections");
}

int64_t HeapsAtMost() { return 8 * std::max<int64_t>(sysconf(_SC_NPROCESSORS_ONLN), 1); }

int64_t AddressSpace(int64_t aThreads, int64_t aBesides) {
  return cvrnAddressSpaceBase + aThreads * cvrnConnectionAddressSpace +
         std::min(aThreads, HeapsAtMost()) * cvrnHeapAddressSpace + aBesides;
}

int ShortageError(const Exception& e) {
  auto fromSocket = [](Integer aCode) { return aCode == WSAEMFILE ? EMFILE : aCode == WSAENOBUFS ? ENOMEM : 0; };
  int error = 0;
  if (const auto* os = dynamic_cast<const EOSError*>(&e)) error = static_cast<int>(os->ErrorCode);
  else if (const auto* socket = dynamic_cast<const EIdSocketError*>(&e)) error = fromSocket(socket->LastError());
  else if (e.ClassName() == "EThread" && e.Message().rfind("Thread creation error", 0) == 0) error = EAGAIN;
  else if (dynamic_cast<const EIdOutOfMemory*>(&e) || e.Message() == std::bad_alloc().what()) error = ENOMEM;
  else if (e.Message() == Win32ErrorMessage(ERROR_TOO_MANY_OPEN_FILES)) error = EMFILE;
  else if (e.Message() == Win32ErrorMessage(ERROR_NO_SYSTEM_RESOURCES)) error = EAGAIN;
  else if (e.Message() == Win32ErrorMessage(ERROR_NOT_ENOUGH_MEMORY)) error = ENOMEM;
  if (error == 0 && e.InnerException) {
    try {
      std::rethrow_exception(e.InnerException);
    } catch (const EIdSocketError& inner) {
      error = fromSocket(inner.LastError());
    } catch (...) {
    }
  }
  return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM ? error : 0;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> open;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') open.push_back(std::atoi(entry->d_name));
    // Not the one that read the list.
    open.erase(std::remove(open.begin(), open.end(), dirfd(dir)), open.end());
    closedir(dir);
  }
  std::sort(open.begin(), open.end());
  return open;
}

namespace {

// The address-space limit in bytes when there is one; -1 without.
int64_t AddressSpaceLimitBytes() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(as.rlim_cur);
}

// The same in MiB.
int64_t AddressSpaceLimit() {
  const int64_t limit = AddressSpaceLimitBytes();
  return limit < 0 ? -1 : limit / cMiB;
}

// The address space the process takes now (VmSize), or the most it took (VmPeak), in bytes; -1
// when it cannot be read.
int64_t AddressSpaceUsed(bool aPeak) {
  std::ifstream in("/proc/self/status");
  const std::string key = aPeak ? "VmPeak:" : "VmSize:";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
  return -1;
}

// Whether the address-space limit is what a failure met: the address space the process took (at
// its most, aPeak, for a start that let go of what it made), with aMore more, passes it. A thread
// needs its stack; memory, a heap of the C library. A process far below its limit ran out of
// something else (the user's processes, the system's memory), however large the limit.
bool AddressSpaceBinds(int64_t aMore, bool aPeak) {
  const int64_t limit = AddressSpaceLimitBytes();
  if (limit < 0) return false;
  const int64_t used = AddressSpaceUsed(aPeak);
  return used < 0 || used + aMore > limit;
}
// What a thread that could not be made, or memory that could not be had, would have taken.
constexpr int64_t cThreadNeed = cvrnConnectionAddressSpace + cvrnHeapAddressSpace;
constexpr int64_t cMemoryNeed = cvrnHeapAddressSpace;

// The user's thread limit, when it binds this process (never the superuser); -1 without.
int64_t UserThreadLimit() {
  rlimit nproc{};
  if (geteuid() == 0 || getrlimit(RLIMIT_NPROC, &nproc) != 0 || nproc.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(nproc.rlim_cur);
}

// The open-file limit after the start's raise (soft to hard); -1 without.
int64_t OpenFileLimit() {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(nofile.rlim_cur);
}

// A thread or an allocation that fails under a finite address-space limit: each thread reserves
// its stack and the C library a heap for each of up to eight threads a processor, so the limit
// binds long before memory runs out.
std::string AddressSpaceUse() {
  return " of address space (RLIMIT_AS, ulimit -v), from which each thread takes " +
         N(cvrnConnectionAddressSpace / 1024) + " KiB for its stack and the C library 64 MiB for each heap it makes";
}

// What aServer's start takes of the address space at most (its engine's threads and its own,
// each with a heap of its own while there are fewer than the C library makes), and what to do:
// ", and up to about 3053 MiB to start: raise the limit (ulimit -v 3126976) or lift it (ulimit -v
// unlimited)". The C library makes fewer heaps as the limit comes near, so a start may do with
// less, but with that much it never runs out. A start that met the limit although the figure is
// within it took more on this machine: a number at or below the limit would be no advice.
std::string StartSpace(const TvrnServerDemand& aServer) {
  const int64_t space = AddressSpace(aServer.Threads + aServer.ServerThreads, 0);
  if (space <= AddressSpaceLimitBytes()) return ": raise the limit or lift it (ulimit -v unlimited)";
  return ", and up to about " + N(space / cMiB) + " MiB to start: raise the limit (ulimit -v " + N(space / 1024) +
         ") or lift it (ulimit -v unlimited)";
}

}  // namespace

std::string StartLimitHint(const Exception& e, const TvrnServerDemand& aServer, const std::vector<int>& aHeld) {
  const bool engine = !aServer.Engine.empty();
  switch (ShortageError(e)) {
    case EMFILE: {
      const int64_t limit = OpenFileLimit();
      if (limit < 0) break;
      // Its engine's descriptors and its listening socket take the lowest numbers it had free
      // (a limit bounds the numbers, and one inherited high up takes none of them): the last
      // of them must be below the limit.
      int64_t need = 0;
      size_t held = 0;
      for (int64_t room = aServer.Descriptors + 1; room > 0; ++need) {
        while (held < aHeld.size() && aHeld[held] < need) ++held;
        if (held == aHeld.size() || aHeld[held] != need) --room;
      }
      return ": the process may have " + N(limit) + " files open (RLIMIT_NOFILE, ulimit -Hn), and the server needs " +
             N(need) + " to start" +
             (engine ? " (" + N(aServer.Descriptors) + " for its " + aServer.Engine + ")" : "") +
             " and one more for each connection: raise the limit";
    }
    case ENFILE:
      return ": the system's table of open files is full (/proc/sys/fs/file-nr, fs.file-max): close files of other "
             "programs or raise fs.file-max";
    case EAGAIN: {
      const std::string takes =
          ", and the server takes " + (engine ? N(aServer.Threads) + " threads for its " + aServer.Engine
                                              : N(aServer.ServerThreads) +
                                                    " threads to start (its listener and its timer) and one for each "
                                                    "connection");
      if (AddressSpaceBinds(cThreadNeed, true))
        return ": the process may use " + N(AddressSpaceLimit()) + " MiB" + AddressSpaceUse() + takes +
               StartSpace(aServer);
      if (const int64_t threads = UserThreadLimit(); threads >= 0)
        return ": the user may run " + N(threads) + " threads and processes (RLIMIT_NPROC, ulimit -u)" + takes +
               ": raise the limit or end other processes of the user";
      return ": the system would not make another thread (/proc/sys/kernel/threads-max, pid_max, the control "
             "group's pids.max, or memory)" + takes + ": end other programs or raise the limit that was met";
    }
    case ENOMEM:
      if (AddressSpaceBinds(cMemoryNeed, true))
        return ": the process may use " + N(AddressSpaceLimit()) + " MiB" + AddressSpaceUse() + StartSpace(aServer);
      return ": the system has no memory for it (MemAvailable, the control group's memory.max): end other programs "
             "or raise the limit that was met";
    default:
      break;
  }
  return "";
}

TvrnShortageWords ShortageWords(int aError) {
  switch (aError) {
    case EMFILE:
    case ENFILE: {
      // An open that fails tells which table is full; one that succeeds finds a descriptor freed
      // meanwhile, and the process's limit is the likely one.
      const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const bool system = probe < 0 && errno == ENFILE;
      if (probe >= 0) ::close(probe);
      if (system) return {"the system is out of open files (fs.file-max)", "close files of other programs"};
      const int64_t limit = OpenFileLimit();
      return {"out of open files (open-file limit" + (limit >= 0 ? " " + N(limit) : std::string()) + ")",
              "raise the limit (ulimit -Hn)"};
    }
    case EAGAIN: {
      if (AddressSpaceBinds(cThreadNeed, false))
        return {"out of threads (address-space limit " + N(AddressSpaceLimit()) + " MiB)",
                "raise the limit (ulimit -v)"};
      if (const int64_t threads = UserThreadLimit(); threads >= 0)
        return {"out of threads (the user's limit of " + N(threads) + " threads and processes)",
                "raise the limit (ulimit -u)"};
      return {"out of threads (the system would make no more: threads-max, pid_max, pids.max)", "end other programs"};
    }
    default:
      if (AddressSpaceBinds(cMemoryNeed, false))
        return {"out of memory (address-space limit " + N(AddressSpaceLimit()) + " MiB)",
                "raise the limit (ulimit -v)"};
      return {"out of memory", "end other programs"};
  }
}

Integer LargestConnectionCount(const TvrnServerDemand* aServerCopy, std::string& aRefusal) {
  aRefusal.clear();
  // What the check needs grows with the count: the largest it lets through is found by halving.
  auto passes = [&](Integer aCount, std::string* aWhy) {
    try {
      CheckConnectionCount(aCount, aCount, aServerCopy);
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
