// String lists: TStrings (abstract, with name=value, delimited and text forms) and TStringList.
// Comparisons fold ASCII only unless CaseSensitive is set.
#pragma once

#include <string>
#include <vector>

#include "rtl/classes.h"
#include "rtl/types.h"

namespace vrn {

// A forward declaration is enough here, since TStream appears only as a pointer in this header.
class TStream;

// A descendant has to supply Count, Get, Insert, Delete and Clear. The other virtual methods have
// a base version and need an override only where the storage calls for one.
class TStrings : public TPersistent {
 public:
  VRN_CLASSNAME(TStrings)

  virtual int Count() const = 0;
  virtual std::string Get(int Index) const = 0;
  virtual void Put(int Index, const std::string& S);
  // The base class keeps no objects: GetObject answers null and PutObject drops the pointer. A
  // list that stores objects has to override both.
  virtual TObject* GetObject(int Index) const { (void)Index; return nullptr; }
  virtual void PutObject(int Index, TObject* AObject) { (void)Index; (void)AObject; }
  virtual void Insert(int Index, const std::string& S) = 0;
  virtual void InsertObject(int Index, const std::string& S, TObject* AObject);
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;
  virtual int Add(const std::string& S);
  virtual int AddObject(const std::string& S, TObject* AObject);
  virtual int IndexOf(const std::string& S) const;
  virtual void Exchange(int Index1, int Index2);

  // Strings and operator[] return a copy obtained through the virtual Get, so editing the result
  // leaves the list as it was. A changed line goes back through Put.
  std::string Strings(int Index) const { return Get(Index); }
  std::string operator[](int Index) const { return Get(Index); }
  TObject* Objects(int Index) const { return GetObject(Index); }
  int AddPair(const std::string& Name, const std::string& Value);
  // Virtual so that lists with their own line format can convert what they are given.
  virtual void AddStrings(const TStrings* Strings);
  // Not virtual, unlike the overload above. A descendant that overrides the other one hides this
  // name too, unless it adds a using declaration.
  void AddStrings(const std::vector<std::string>& Strings);
  void Append(const std::string& S) { Add(S); }
  int IndexOfName(const std::string& Name) const;
  int IndexOfObject(const TObject* AObject) const;
  void Move(int CurIndex, int NewIndex);
  bool Equals(const TStrings* Strings) const;
  void Assign(const TPersistent* Source) override;

  // Name and value of "name=value" lines (NameValueSeparator).
  std::string Names(int Index) const;
  std::string ValueFromIndex(int Index) const;
  void SetValueFromIndex(int Index, const std::string& Value);
  std::string Values(const std::string& Name) const;
  // Sets the value of Name; an empty value deletes the line.
  void SetValues(const std::string& Name, const std::string& Value);

  // Lines joined by LineBreak; setting splits on CR LF, LF or CR.
  std::string Text() const;
  virtual void SetText(const std::string& Value);
  std::string CommaText() const;
  void SetCommaText(const std::string& Value);
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& Value);

  void LoadFromStream(TStream* Stream);
  void SaveToStream(TStream* Stream) const;
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  std::vector<std::string> ToStringArray() const;

  // These format settings are plain fields. Assigning one calls no method, so the assignment
  // itself triggers no change notification.
  char Delimiter = ',';
  char QuoteChar = '"';
  char NameValueSeparator = '=';
  bool StrictDelimiter = false;
  std::string LineBreak = "\r\n";

 protected:
  // Hook for descendants. The base version ignores the state; TStringList overrides it.
  virtual void SetUpdateState(bool Updating) { (void)Updating; }
  // Compares two strings the way this list does (see TStringList::CaseSensitive).
  virtual int CompareStrings(const std::string& S1, const std::string& S2) const;
  [[noreturn]] void Error(const std::string& Msg, int64_t Data) const;

 private:
  // Private, so descendants can read the nesting depth through UpdateCount() but cannot alter it
  // directly.
  int FUpdateCount = 0;
};

// Declared ahead because the comparison callback below names the class before its definition.
class TStringList;
using TStringListSortCompare = std::function<int(TStringList* List, int Index1, int Index2)>;

// Each string and its object share one item of a single vector, so moving or erasing an item keeps
// the pair together.
class TStringList : public TStrings {
 public:
  TStringList() = default;
  // Explicit, so a bool is not silently turned into a list where a TStringList is expected.
  explicit TStringList(bool AOwnsObjects) : OwnsObjects(AOwnsObjects) {}
  ~TStringList() override;
  VRN_CLASSNAME(TStringList)

  int Count() const override { return static_cast<int>(FList.size()); }
  std::string Get(int Index) const override;
  void Put(int Index, const std::string& S) override;
  TObject* GetObject(int Index) const override;
  void PutObject(int Index, TObject* AObject) override;
  void Insert(int Index, const std::string& S) override;
  void InsertObject(int Index, const std::string& S, TObject* AObject) override;
  void Delete(int Index) override;
  void Clear() override;
  int Add(const std::string& S) override;
  int AddObject(const std::string& S, TObject* AObject) override;
  int IndexOf(const std::string& S) const override;
  void Exchange(int Index1, int Index2) override;
  void SetText(const std::string& Value) override;

  // Binary search on a sorted list: true when found, Index is the position or insertion point.
  bool Find(const std::string& S, int& Index) const;
  virtual void Sort();
  // The callback gets the list and two indexes instead of two strings, so it can order by
  // Objects(Index1) as well as by text.
  void CustomSort(const TStringListSortCompare& Compare);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);

  TDuplicates Duplicates = dupIgnore;
  bool OwnsObjects = false;
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  void SetUpdateState(bool Updating) override;
  int CompareStrings(const std::string& S1, const std::string& S2) const override;
  virtual void Changed();
  virtual void Changing();

 private:
  // The object pointer is raw and the item has no destructor, so erasing an item frees no object
  // by itself. Any freeing under OwnsObjects has to be done explicitly by the list.
  struct TStringItem {
    std::string FString;
    TObject* FObject = nullptr;
  };
  void InsertItem(int Index, const std::string& S, TObject* AObject);
  void CheckIndex(int Index) const;

  std::vector<TStringItem> FList;
  // Sorted and CaseSensitive go through setters because Find's binary search holds only while the
  // items are ordered by the comparison in use. "B" comes before "a" by byte value (66 and 97) but
  // after it when case is folded.
  bool FSorted = false;
  bool FCaseSensitive = false;
};

}  // namespace vrn
