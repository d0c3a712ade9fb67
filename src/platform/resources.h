// What the Windows resource functions (FindResourceW, LoadResource, SizeofResource) give the
// built-in files and pages: the files of resources/, embedded into the library at build time
// (cmake/embed_resources.cmake) as a table of name and bytes. "name.ext" is found as
// "VRN_EXT_NAME" in upper case; names are compared without ASCII case. Read-only, so any
// thread may use it.
#pragma once

#include <cstddef>
#include <string>

namespace vrn {

struct TEmbeddedResource {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};

// The generated table, ended by an entry whose Name is nullptr.
const TEmbeddedResource* EmbeddedResources();
// The resource of that name, or nullptr.
const TEmbeddedResource* FindEmbeddedResource(const std::string& aName);

}  // namespace vrn
