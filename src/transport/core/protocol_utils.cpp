/*
 * Helpers for text, paths, file sizes and the machine name, each working on its arguments or one
 * system query, with no shared state. Failure comes back as an ordinary value (0, -1, false or an
 * empty string) that the caller must test.
 */
#include "transport/core/protocol_utils.h"

#include <unistd.h>

#include <bit>
#include <climits>

#include "rtl/sysutils.h"
#include "transport/core/bytes.h"
#include "transport/core/global.h"

namespace vrn {

Integer ReverseTextPos(const std::string& ASubStr, const std::string& AText, Integer AStart) {
  const Integer subLen = static_cast<Integer>(ASubStr.size());
  const Integer textLen = static_cast<Integer>(AText.size());
  if (subLen > textLen) return 0;
  if (AStart < 0) AStart = textLen;
  // Moves the start back to the last place where ASubStr still fits: "ab" in "abcab" starts at 5 -
  // 2 + 1 = 4 and matches there at once.
  AStart = std::min(AStart, textLen - subLen + 1);
  for (Integer i = AStart; i >= 1; --i)
    if (EqualsNoCase(std::string_view(AText).substr(static_cast<size_t>(i - 1), static_cast<size_t>(subLen)), ASubStr))
      return i;
  return 0;
}

std::string RightPart(const std::string& AText, Integer ACount) {
  if (ACount < 0 || static_cast<size_t>(ACount) >= AText.size()) return AText;
  return AText.substr(AText.size() - static_cast<size_t>(ACount));
}

Int64 FileSizeFromPath(const std::string& AFileName) {
  if (EndsStr(":", AFileName) || EndsStr(":\\", AFileName)) return -1;
  if (!FileExists(AFileName)) return -1;  // missing, or a directory
  return FileSizeOf(AFileName);
}

bool IsNonIPHost(const std::string& AHost) {
  if (StartsStr(".", AHost)) return false;
  bool error;
  IPv4TextToUInt32(AHost, error);
  return error && NormalizeIPv6Address(AHost).empty();
}

std::string ResolveRelativePath(const std::string& ABasePath, const std::string& APath, char APathDelim) {
  const char d = APathDelim;
  if (!APath.empty() && APath.front() == d) return APath;
  const bool keepTrailing = APath.empty() || APath.back() == d;
  std::string work = ABasePath;
  if (!work.empty() && work.back() != d) work += d;
  work += APath;

  std::string result;
  for (size_t i = 0; i < work.size(); ++i) {
    const char c = work[i];
    if (c == d) {
      if (result.empty() || result.back() != d) result += d;
    } else if (c == '.' && !result.empty() && result.back() == d && i + 1 < work.size() && work[i + 1] == '.' &&
               (i + 2 == work.size() || work[i + 2] == d)) {
      // A ".." segment (and only a whole one: "..x" is a name): up one level.
      result.pop_back();
      while (!result.empty() && result.back() != d) result.pop_back();
      // Skips the second dot. The delimiter after it then collapses into the one left at the end
      // of result: "/a/b/" with "../c" shrinks to "/a/" and ends as "/a/c".
      ++i;
    } else {
      result += c;
    }
  }
  if (result.size() > 1 && result.back() == d && !keepTrailing) result.pop_back();
  return result;
}

Cardinal RotateLeft32(Cardinal AValue, Integer AShift) { return std::rotl(AValue, AShift % 32); }

std::string LocalComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is held back, so the name stays terminated even if gethostname
  // fills all the room it is given.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string host = buf;
  std::string name = CutToken(host, ".");
  return name.size() >= 15 ? std::string() : name;
}

}  // namespace vrn
