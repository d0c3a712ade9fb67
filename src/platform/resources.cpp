/*
 * Finds an embedded resource by scanning the table up to its null name; the first match wins.
 */
#include "platform/resources.h"

#include <strings.h>

namespace vrn {

const TEmbeddedResource* FindEmbeddedResource(const std::string& aName) {
  if (aName.empty()) return nullptr;
  for (const TEmbeddedResource* r = EmbeddedResources(); r->Name; ++r)
    if (::strcasecmp(r->Name, aName.c_str()) == 0) return r;
  return nullptr;
}

}  // namespace vrn
