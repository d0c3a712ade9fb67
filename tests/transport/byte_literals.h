// Byte arrays written out in tests: B({0x41, 0x42}) or B("AB").
#pragma once

#include <initializer_list>
#include <string>

#include "transport/core/bytes.h"

namespace vrn::test {

inline TIdBytes B(std::initializer_list<int> AValues) {
  TIdBytes r;
  for (int v : AValues) r.push_back(static_cast<uint8_t>(v));
  return r;
}

inline TIdBytes B(const std::string& AText) { return TIdBytes(AText.begin(), AText.end()); }

}  // namespace vrn::test
