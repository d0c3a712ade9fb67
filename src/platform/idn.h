// Our Normaliz.dll: conversion of international host names (IDNA) to their ASCII form and
// back, on libidn2. Text is UTF-8 here; lengths count bytes.
#pragma once

#include <cstdint>

namespace vrn::normalizfn {
// Converts ASrcLen bytes of ASrc (-1: up to its terminating zero). With ADstLen 0 returns the
// length the result needs; otherwise writes it to VDst and returns its length. 0 on failure
// with the last OS error set (EINVAL for a name that is not a valid international name,
// ENOBUFS for a short output).
using IdnToAscii = int(uint32_t AFlags, const char* ASrc, int ASrcLen, char* VDst, int ADstLen);
using IdnToUnicode = int(uint32_t AFlags, const char* ASrc, int ASrcLen, char* VDst, int ADstLen);
}  // namespace vrn::normalizfn
