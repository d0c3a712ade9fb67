// TIdMimeTable: file extensions to MIME types and back. Filled on first need from a built-in
// list and, when LoadTypesFromOS is on, from the system's table (/etc/mime.types, whose types
// replace the built-in ones of the same extension; a missing file is not an error), or by an
// OnBuildCache handler alone. A plain object: one thread at a time (the HTTP server wraps it in
// a locked table).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "rtl/strings.h"
#include "rtl/types.h"

namespace vrn {

constexpr const char* RSMIMEExtensionEmpty = "Extension is empty";
constexpr const char* RSMIMEMIMETypeEmpty = "Mimetype is empty";
constexpr const char* RSMIMEMIMEExtAlreadyExists = "Extension already exits";
constexpr const char* IdDefaultMimeType = "application/octet-stream";
// Where the system's table is read from.
constexpr const char* IdSystemMimeTypesFile = "/etc/mime.types";

class TIdMimeTable : public TObject {
 public:
  explicit TIdMimeTable(bool AutoFill = true);
  VRN_CLASSNAME(TIdMimeTable)
  // Runs the first fill when asked to.
  void AfterConstruction() override;

  // OnBuildCache alone when assigned; otherwise LoadDefaultTypes when the table is empty.
  virtual void BuildCache();
  virtual void LoadDefaultTypes();
  // Lower-cases both and adds the pair; an empty part, or an extension already present, raises
  // EIdException with ARaiseOnError and is skipped silently otherwise (the first type stays).
  void AddMimeType(const std::string& Ext, const std::string& MIMEType, bool ARaiseOnError = true);
  // The type for the file name's extension; "application/octet-stream" when unknown.
  std::string GetFileMIMEType(const std::string& AFileName);
  // The extension registered first for the type; "" when unknown.
  std::string GetDefaultFileExt(const std::string& MIMEType);
  // Clears the table and adds every "ext<sep>type" line (others are skipped).
  void LoadFromStrings(TStrings* AStrings, char MimeSeparator = '=');
  void SaveToStrings(TStrings* AStrings, char MimeSeparator = '=') const;
  Integer Count() const { return static_cast<Integer>(FExtensions.size()); }

  bool LoadTypesFromOS = true;
  TNotifyEvent OnBuildCache;

 private:
  void ClearTable();
  bool FAutoFill;
  std::vector<std::string> FExtensions;
  std::vector<std::string> FMIMETypes;
  std::unordered_map<std::string, size_t> FByExtension;
  std::unordered_map<std::string, size_t> FByType;
};

// Fills an empty AMIMEList with the 384 built-in "ext=type" lines and, with ALoadFromOS, lets
// the system's table (AFileName) replace or add lines. Does nothing for nil or a non-empty list.
void FillDefaultMimeTypes(TStrings* AMIMEList, bool ALoadFromOS, const std::string& AFileName = IdSystemMimeTypesFile);
// One-shot lookup through a freshly filled table.
std::string LookupFileMIMEType(const std::string& AFileName);

}  // namespace vrn
