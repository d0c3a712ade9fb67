// Arbitrary text through the JSON reader. Nothing may crash, recurse without bound or raise:
// malformed text ends the read with what was read before it.
//
// What was read is written, and the written text must read completely and write back the same
// (the writer's output is the reader's fixed point). Every value also goes through the
// conversions and the escape helpers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/json/json.h"

using namespace vrn;

namespace {

void Visit(const IvrnJSONPtr& aDoc, int aDepth) {
  for (Integer i = 0; i < aDoc->Count(); ++i) {
    IvrnObjectJSONPtr m = aDoc->GetItem(i);
    if (m->JSONType() == vrnJSONObject || m->JSONType() == vrnJSONList) {
      if (aDepth < 8) Visit(m->JSONObject(), aDepth + 1);
      continue;
    }
    TvrnJSONValue v = m->Value();
    try {
      (void)v.AsInt64();
    } catch (const EVariantTypeCastError&) {
    }
    try {
      (void)v.AsBoolean();
    } catch (const EVariantTypeCastError&) {
    }
    (void)(v == TvrnJSONValue(1));
    std::string text = JSONStringValue(v.AsString());
    (void)EscapeJSONText(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IvrnJSONPtr doc = std::make_shared<TvrnJSON>();
  doc->Read(text);
  const std::string written = doc->Text();
  IvrnJSONPtr again = std::make_shared<TvrnJSON>();
  if (!again->Read(written)) __builtin_trap();
  if (again->Text() != written) __builtin_trap();
  Visit(doc, 0);
  return 0;
}
