// A small JSON document model with a tolerant reader and a compact writer, used for the
// load-balancer messages and the token components.
//
// A document (TvrnJSON, reached through IvrnJSON) is a flat list of members; a member
// (TvrnObjectJSON, reached through IvrnObjectJSON) has a name, a type and a value, and a member
// of type object or list carries a child document. Documents and members are shared through
// std::shared_ptr and freed when the last holder lets go; they are not thread-safe.
//
// Values are kept as text as far as possible: the reader stores strings (escapes unresolved)
// and numbers exactly as they stand, and the writer writes them back as stored, so a text read
// and written again comes out unchanged. JSONStringValue resolves the escapes of a stored string.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rtl/classes.h"
#include "rtl/sysutils.h"
#include "rtl/types.h"

namespace vrn {

VRN_EXCEPTION(EVariantError, Exception)
// A value that cannot be converted: "Could not convert variant of type (String) into type
// (Integer)".
VRN_EXCEPTION(EVariantTypeCastError, EVariantError)

// The value of a member: empty, text, a whole number, a floating-point number or a Boolean,
// converted on demand. Comparisons are numeric when one side is a number and the other is text
// that reads as one, so a number read as text equals the number.
class TvrnJSONValue {
 public:
  TvrnJSONValue() = default;
  TvrnJSONValue(const std::string& aValue) : FValue(aValue) {}
  TvrnJSONValue(std::string&& aValue) : FValue(std::move(aValue)) {}
  TvrnJSONValue(const char* aValue) : FValue(std::string(aValue ? aValue : "")) {}
  TvrnJSONValue(Integer aValue) : FValue(Int64(aValue)) {}
  TvrnJSONValue(Int64 aValue) : FValue(aValue) {}
  TvrnJSONValue(double aValue) : FValue(aValue) {}
  TvrnJSONValue(bool aValue) : FValue(aValue) {}

  bool IsEmpty() const { return FValue.index() == 0; }
  bool IsString() const { return FValue.index() == 1; }
  bool IsNumber() const { return FValue.index() == 2 || FValue.index() == 3; }
  bool IsBoolean() const { return FValue.index() == 4; }

  // Numbers in decimal ('.' as separator, the shortest text that reads back the same double),
  // Booleans as "True"/"False", empty as "".
  std::string AsString() const;
  // Text is read as a number ("true"/"false" too for AsBoolean); a double is rounded to the
  // nearest whole number. Raise EVariantTypeCastError when that fails or the number does not
  // fit.
  Integer AsInteger() const;
  Int64 AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;

  bool operator==(const TvrnJSONValue& aOther) const;

 private:
  std::variant<std::monostate, std::string, Int64, double, bool> FValue;
};

enum TvrnJSONtype : uint8_t {
  vrnJSONUndefined,
  vrnJSONObject,
  vrnJSONList,
  vrnJSONString,
  vrnJSONNumber,
  vrnJSONBoolean,
  vrnJSONNull
};

class IvrnJSON;
class IvrnObjectJSON;
using IvrnJSONPtr = std::shared_ptr<IvrnJSON>;
using IvrnObjectJSONPtr = std::shared_ptr<IvrnObjectJSON>;

// A document.
class IvrnJSON {
 public:
  virtual ~IvrnJSON() = default;

  virtual Integer Count() const = 0;
  // The first member of that name (exact comparison), nullptr when none.
  virtual IvrnObjectJSONPtr GetNode(const std::string& aName) const = 0;
  // Puts aValue in the place of the first member of that name; nothing when there is none.
  virtual void SetNode(const std::string& aName, const IvrnObjectJSONPtr& aValue) = 0;
  // nullptr when i is out of range.
  virtual IvrnObjectJSONPtr GetItem(Integer i) const = 0;
  virtual void SetItem(Integer i, const IvrnObjectJSONPtr& aValue) = 0;
  virtual bool IsArray() const = 0;
  virtual void SetIsArray(bool aValue) = 0;
  // Strings and names added from now on are escaped for JSON (the reader's text is not).
  virtual bool EscapeStrings() const = 0;
  virtual void SetEscapeStrings(bool aValue) = 0;

  // Append a member, or, when a member of that name exists, give it the new value (and the
  // type and quoting that value calls for) in its place. A string that begins with "{" or "["
  // is written unquoted, as embedded JSON.
  virtual IvrnObjectJSONPtr AddPair(const std::string& aName, const std::string& aValue) = 0;
  IvrnObjectJSONPtr AddPair(const std::string& aName, const char* aValue) { return AddPair(aName, std::string(aValue)); }
  virtual IvrnObjectJSONPtr AddPair(const std::string& aName, Integer aValue) = 0;
  virtual IvrnObjectJSONPtr AddPair(const std::string& aName, Int64 aValue) = 0;
  virtual IvrnObjectJSONPtr AddPair(const std::string& aName, double aValue) = 0;
  virtual IvrnObjectJSONPtr AddPair(const std::string& aName, bool aValue) = 0;
  // A member whose child document is read from aValue.
  virtual IvrnObjectJSONPtr AddObject(const std::string& aName, const std::string& aValue) = 0;
  virtual IvrnObjectJSONPtr AddArray(const std::string& aName, const std::string& aValue) = 0;
  virtual void Clear() = 0;
  // Replaces the content by the parsed text. Never raises: on malformed text it returns false,
  // keeps the members read before the fault and leaves the reason in ReadError.
  virtual bool Read(const std::string& aText) = 0;
  // Why the last Read stopped, with the 1-based position; empty after a complete read.
  virtual std::string ReadError() const = 0;
  // The compact JSON text.
  virtual std::string Text() const = 0;
};

// A member.
class IvrnObjectJSON {
 public:
  virtual ~IvrnObjectJSON() = default;

  // The child document, made on first access (the type becomes object unless it is list).
  virtual IvrnJSONPtr JSONObject() = 0;
  virtual void SetJSONObject(const IvrnJSONPtr& aValue) = 0;
  virtual TvrnJSONtype JSONType() const = 0;
  virtual void SetJSONType(TvrnJSONtype aValue) = 0;
  // The child document's members.
  virtual IvrnObjectJSONPtr GetNode(const std::string& aName) = 0;
  virtual void SetNode(const std::string& aName, const IvrnObjectJSONPtr& aValue) = 0;
  virtual IvrnObjectJSONPtr GetItem(Integer i) = 0;
  virtual void SetItem(Integer i, const IvrnObjectJSONPtr& aValue) = 0;
  // For an object or list member the child's text; otherwise the stored value (for a string
  // read from text: as it stood, escapes unresolved).
  virtual TvrnJSONValue Value() = 0;
  virtual void SetValue(const TvrnJSONValue& aValue) = 0;
  // The child's member count, 0 without a child.
  virtual Integer Count() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetName(const std::string& aValue) = 0;
  // Drops the child document.
  virtual void Clear() = 0;
};

class TvrnJSON;
class TvrnOwnerComponent;
IvrnJSONPtr CreateJSONDocument(TComponent* aOwner);
void FreeJSONDocument(const IvrnJSONPtr& aJSON);

class TvrnObjectJSON : public IvrnObjectJSON {
 public:
  TvrnObjectJSON() = default;
  TvrnObjectJSON(const std::string& aName, TvrnJSONtype aType) : FName(aName), FJSONType(aType) {}

  IvrnJSONPtr JSONObject() override;
  void SetJSONObject(const IvrnJSONPtr& aValue) override { FJSONObject = aValue; }
  TvrnJSONtype JSONType() const override { return FJSONType; }
  void SetJSONType(TvrnJSONtype aValue) override { FJSONType = aValue; }
  IvrnObjectJSONPtr GetNode(const std::string& aName) override;
  void SetNode(const std::string& aName, const IvrnObjectJSONPtr& aValue) override;
  IvrnObjectJSONPtr GetItem(Integer i) override;
  void SetItem(Integer i, const IvrnObjectJSONPtr& aValue) override;
  TvrnJSONValue Value() override;
  void SetValue(const TvrnJSONValue& aValue) override { FValue = aValue; }
  Integer Count() const override;
  std::string Name() const override { return FName; }
  void SetName(const std::string& aValue) override { FName = aValue; }
  void Clear() override { FJSONObject.reset(); }

  // A string value is written in double quotes.
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool aValue) { FQuoted = aValue; }
  // The child document when there is one, without making it.
  const IvrnJSONPtr& ChildDocument() const { return FJSONObject; }
  const TvrnJSONValue& StoredValue() const { return FValue; }

 private:
  std::string FName;
  TvrnJSONtype FJSONType = vrnJSONUndefined;
  TvrnJSONValue FValue;
  bool FQuoted = true;
  IvrnJSONPtr FJSONObject;
};

class TvrnJSON : public IvrnJSON {
 public:
  // Bounds on what one Read builds, so hostile text cannot exhaust the stack or memory.
  static constexpr Integer MaxDepth = 256;
  static constexpr Integer MaxMembers = 1 << 20;

  Integer Count() const override { return static_cast<Integer>(FData.size()); }
  IvrnObjectJSONPtr GetNode(const std::string& aName) const override;
  void SetNode(const std::string& aName, const IvrnObjectJSONPtr& aValue) override;
  IvrnObjectJSONPtr GetItem(Integer i) const override;
  void SetItem(Integer i, const IvrnObjectJSONPtr& aValue) override;
  bool IsArray() const override { return FIsArray; }
  void SetIsArray(bool aValue) override { FIsArray = aValue; }
  bool EscapeStrings() const override { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) override { FEscapeStrings = aValue; }

  using IvrnJSON::AddPair;
  IvrnObjectJSONPtr AddPair(const std::string& aName, const std::string& aValue) override;
  IvrnObjectJSONPtr AddPair(const std::string& aName, Integer aValue) override;
  IvrnObjectJSONPtr AddPair(const std::string& aName, Int64 aValue) override;
  IvrnObjectJSONPtr AddPair(const std::string& aName, double aValue) override;
  IvrnObjectJSONPtr AddPair(const std::string& aName, bool aValue) override;
  IvrnObjectJSONPtr AddObject(const std::string& aName, const std::string& aValue) override;
  IvrnObjectJSONPtr AddArray(const std::string& aName, const std::string& aValue) override;
  void Clear() override { FData.clear(); }
  bool Read(const std::string& aText) override;
  std::string ReadError() const override { return FReadError; }
  std::string Text() const override;

  // The text of one member; in array mode without its name.
  static std::string GetMemberText(const TvrnObjectJSON& aMember, bool aArrayMode);

 private:
  friend class TJSONReader;
  friend class TvrnOwnerComponent;
  friend void FreeJSONDocument(const IvrnJSONPtr& aJSON);
  friend IvrnJSONPtr CreateJSONDocument(TComponent* aOwner);
  IvrnObjectJSONPtr AddMember(const std::string& aName, TvrnJSONtype aType, const TvrnJSONValue& aValue,
                              const std::string* aText);
  void Append(const IvrnObjectJSONPtr& aMember) { FData.push_back(aMember); }

  std::vector<IvrnObjectJSONPtr> FData;
  bool FIsArray = false;
  bool FEscapeStrings = false;
  std::string FReadError;
  // The holder CreateJSONDocument made for this document, while it lives.
  TvrnOwnerComponent* FHolder = nullptr;
};

// The text escaped for a JSON string: \b \t \n \f \r, a backslash before '"', '/' and '\', and
// \uXXXX (upper-case hexadecimal, a surrogate pair beyond U+FFFF) for the other characters below
// 32 and for every character from 128 up; an invalid UTF-8 byte becomes \uFFFD. 127 stays.
std::string EscapeJSONText(const std::string& aText);
// A stored string with its escapes resolved, as UTF-8: a surrogate pair becomes its one
// character, a lone surrogate or a malformed \u escape becomes U+FFFD, and any other escaped
// character stands for itself.
std::string JSONStringValue(const std::string& aStored);

// The holder of a document made without an owner (or owned by aOwner) by CreateJSONDocument.
class TvrnOwnerComponent : public TComponent {
 public:
  explicit TvrnOwnerComponent(TComponent* AOwner) : TComponent(AOwner) {}
  ~TvrnOwnerComponent() override;
  VRN_CLASSNAME(TvrnOwnerComponent)
  IvrnJSONPtr FInstance;
};

// A new document. Without an owner a holder keeps it in a process-wide list until
// FreeJSONDocument; with one, a holder owned by aOwner keeps it while aOwner lives. Callers'
// own references keep it alive beyond either.
IvrnJSONPtr CreateJSONDocument(TComponent* aOwner = nullptr);
// Lets the holder of the document go (the document itself goes with its last reference).
void FreeJSONDocument(const IvrnJSONPtr& aJSON);

}  // namespace vrn
