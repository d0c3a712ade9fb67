// Small stateless routines of the protocol layer: reverse text search, path resolution for
// URLs, host-name tests for cookies, file sizes for whole-file sends, bit rotation for the
// digests and the computer name for the authentication schemes.
#pragma once

#include <string>

#include "rtl/types.h"

namespace vrn {

// 1-based position of the last ASubStr (ignoring ASCII case) that begins at or before AStart
// (negative: the end of AText); 0 when none, when AStart is 0 or when ASubStr is the longer.
Integer ReverseTextPos(const std::string& ASubStr, const std::string& AText, Integer AStart = -1);
// The last ACount characters; all of AText when ACount is negative or larger.
std::string RightPart(const std::string& AText, Integer ACount);
// Size of the file in bytes; -1 for a missing file, a directory, or a bare drive name (ending
// in ":" or ":\"), which is not looked up.
Int64 FileSizeFromPath(const std::string& AFileName);
// True for a host name: not starting with "." and neither an IPv4 nor an IPv6 address text.
bool IsNonIPHost(const std::string& AHost);
// ABasePath joined with the relative APath: runs of delimiters collapse, a ".." segment climbs
// one level (never above the top), and a trailing delimiter stays only when APath had one (or
// was empty). An APath starting with the delimiter is returned as it is.
std::string ResolveRelativePath(const std::string& ABasePath, const std::string& APath, char APathDelim = '/');
Cardinal RotateLeft32(Cardinal AValue, Integer AShift);
// The host's name up to its first dot, as the workstation name of the authentication schemes;
// "" when it cannot be read or has 15 characters or more (the size of a Windows computer name
// buffer, terminator included).
std::string LocalComputerName();

}  // namespace vrn
