/*
 * Keeps ordered lists of strings, each with an optional object pointer, and converts them to and
 * from lines, name-value pairs and delimited text. TStrings builds its operations on a few
 * primitives such as Get, Insert and Delete; TStringList supplies these over a vector and adds
 * sorting, duplicate handling and ownership of objects. Edits in TStringList end with Changed,
 * which stays silent while an update is open, so a batch wrapped in BeginUpdate and EndUpdate
 * reports OnChange once, at its end. While a list is sorted, entries go in through Add, which
 * finds their place by binary search.
 */
#include "rtl/strings.h"

#include <algorithm>

#include "rtl/streams.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TStrings
// ---------------------------------------------------------------------------------------------

void TStrings::Error(const std::string& Msg, int64_t Data) const {
  throw EStringListError(Format(Msg, {Data}));
}

int TStrings::CompareStrings(const std::string& S1, const std::string& S2) const {
  return CompareText(S1, S2);
}

void TStrings::Put(int Index, const std::string& S) {
  TObject* obj = GetObject(Index);
  BeginUpdate();
  Delete(Index);
  InsertObject(Index, S, obj);
  EndUpdate();
}

void TStrings::InsertObject(int Index, const std::string& S, TObject* AObject) {
  Insert(Index, S);
  PutObject(Index, AObject);
}

int TStrings::Add(const std::string& S) {
  int i = Count();
  Insert(i, S);
  return i;
}

int TStrings::AddObject(const std::string& S, TObject* AObject) {
  int i = Add(S);
  PutObject(i, AObject);
  return i;
}

int TStrings::AddPair(const std::string& Name, const std::string& Value) {
  return Add(Name + NameValueSeparator + Value);
}

void TStrings::AddStrings(const TStrings* Strings) {
  BeginUpdate();
  for (int i = 0; i < Strings->Count(); ++i) AddObject(Strings->Get(i), Strings->GetObject(i));
  EndUpdate();
}

void TStrings::AddStrings(const std::vector<std::string>& Strings) {
  BeginUpdate();
  for (const auto& s : Strings) Add(s);
  EndUpdate();
}

int TStrings::IndexOf(const std::string& S) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Get(i), S) == 0) return i;
  return -1;
}

int TStrings::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i) {
    std::string s = Get(i);
    // The name ends at the first separator, so a value may contain more of them: with '=' as
    // separator, "a=b=c" has the name a. Entries without a separator are passed over, even when
    // Name is empty.
    size_t p = s.find(NameValueSeparator);
    if (p != std::string::npos && CompareStrings(s.substr(0, p), Name) == 0) return i;
  }
  return -1;
}

int TStrings::IndexOfObject(const TObject* AObject) const {
  for (int i = 0; i < Count(); ++i)
    if (GetObject(i) == AObject) return i;
  return -1;
}

void TStrings::Exchange(int Index1, int Index2) {
  BeginUpdate();
  std::string s1 = Get(Index1), s2 = Get(Index2);
  TObject* o1 = GetObject(Index1);
  TObject* o2 = GetObject(Index2);
  Put(Index1, s2);
  PutObject(Index1, o2);
  Put(Index2, s1);
  PutObject(Index2, o1);
  EndUpdate();
}

void TStrings::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  BeginUpdate();
  std::string s = Get(CurIndex);
  TObject* obj = GetObject(CurIndex);
  PutObject(CurIndex, nullptr);
  Delete(CurIndex);
  InsertObject(NewIndex, s, obj);
  EndUpdate();
}

bool TStrings::Equals(const TStrings* Strings) const {
  if (Count() != Strings->Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (Get(i) != Strings->Get(i)) return false;
  return true;
}

void TStrings::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TStrings*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  if (src == this) return;
  BeginUpdate();
  try {
    Clear();
    Delimiter = src->Delimiter;
    QuoteChar = src->QuoteChar;
    NameValueSeparator = src->NameValueSeparator;
    StrictDelimiter = src->StrictDelimiter;
    LineBreak = src->LineBreak;
    // Copies object pointers, not objects, so both lists then point to the same ones; at most one
    // of the lists may own them.
    AddStrings(src);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::Names(int Index) const {
  std::string s = Get(Index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int Index) const {
  std::string s = Get(Index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(int Index, const std::string& Value) {
  if (Value.empty() && Index >= 0) {
    Delete(Index);
    return;
  }
  if (Index < 0) Index = Add("");
  Put(Index, Names(Index) + NameValueSeparator + Value);
}

std::string TStrings::Values(const std::string& Name) const {
  int i = IndexOfName(Name);
  return i >= 0 ? ValueFromIndex(i) : std::string();
}

void TStrings::SetValues(const std::string& Name, const std::string& Value) {
  int i = IndexOfName(Name);
  if (!Value.empty()) {
    if (i < 0) Add(Name + NameValueSeparator + Value);
    else Put(i, Name + NameValueSeparator + Value);
  } else if (i >= 0) {
    Delete(i);
  }
}

std::string TStrings::Text() const {
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    r += Get(i);
    // The break follows the last entry too: a and b give a, break, b, break. SetText reads that
    // back as two entries.
    r += LineBreak;
  }
  return r;
}

void TStrings::SetText(const std::string& Value) {
  BeginUpdate();
  try {
    Clear();
    size_t i = 0, n = Value.size();
    while (i < n) {
      size_t start = i;
      while (i < n && Value[i] != '\r' && Value[i] != '\n') ++i;
      Add(Value.substr(start, i - start));
      // Takes CR, LF or CR LF as one break. Two breaks in a row give an empty entry between them,
      // while a break at the very end adds none. An entry that itself contains a break therefore
      // comes back from Text as several.
      if (i < n && Value[i] == '\r') ++i;
      if (i < n && Value[i] == '\n') ++i;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::DelimitedText() const {
  // One empty entry would come out as an empty string, the same as an empty list; a pair of quotes
  // tells them apart.
  if (Count() == 1 && Get(0).empty()) return std::string(2, QuoteChar);
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    std::string s = Get(i);
    bool quote = false;
    for (char c : s) {
      // Quotes the entries that would be split or misread on the way back: those with a delimiter,
      // a quote or, in the non-strict form, a blank or control character. With ',' and '"', the
      // entries a b and c give "a b",c.
      if ((!StrictDelimiter && static_cast<unsigned char>(c) <= ' ') || c == QuoteChar || c == Delimiter) {
        quote = true;
        break;
      }
    }
    if (quote) s = AnsiQuotedStr(s, QuoteChar);
    if (i > 0) r += Delimiter;
    r += s;
  }
  return r;
}

void TStrings::SetDelimitedText(const std::string& Value) {
  BeginUpdate();
  try {
    Clear();
    size_t p = 0, n = Value.size();
    // The non-strict form reads the text as the run-time library does, up to its first NUL; a
    // NUL inside would otherwise stop every scan without ending the loop.
    if (!StrictDelimiter) n = std::min(n, Value.find('\0'));
    auto isBlank = [&](size_t k) {
      return k < n && Value[k] != '\0' && static_cast<unsigned char>(Value[k]) <= ' ';
    };
    if (!StrictDelimiter)
      while (isBlank(p)) ++p;
    while (p < n) {
      std::string s;
      if (Value[p] == QuoteChar) {
        ++p;
        while (p < n) {
          if (Value[p] == QuoteChar) {
            // A doubled quote inside quotes stands for one quote character; a single one closes
            // the entry. If the text ends first, what was gathered is still added.
            if (p + 1 < n && Value[p + 1] == QuoteChar) {
              s += QuoteChar;
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          s += Value[p++];
        }
      } else {
        size_t start = p;
        // In the non-strict form a blank ends an entry just as the delimiter does, so "a b,c"
        // gives three entries; the strict form keeps the blank and gives two.
        while (p < n && (StrictDelimiter || static_cast<unsigned char>(Value[p]) > ' ') && Value[p] != Delimiter)
          ++p;
        s = Value.substr(start, p - start);
      }
      Add(s);
      if (!StrictDelimiter)
        while (isBlank(p)) ++p;
      if (p < n && Value[p] == Delimiter) {
        // A delimiter as the last character means one more, empty entry, which the loop wouldn't
        // add because it ends right after. "a," gives a and an empty string.
        if (p + 1 == n) Add("");
        do {
          ++p;
        } while (!StrictDelimiter && isBlank(p));
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::CommaText() const {
  // The comma form always uses ',' and '"' and quotes blanks.
  auto* self = const_cast<TStrings*>(this);
  char d = Delimiter, q = QuoteChar;
  bool st = StrictDelimiter;
  self->Delimiter = ',';
  self->QuoteChar = '"';
  self->StrictDelimiter = false;
  std::string r = DelimitedText();
  self->Delimiter = d;
  self->QuoteChar = q;
  self->StrictDelimiter = st;
  return r;
}

void TStrings::SetCommaText(const std::string& Value) {
  char d = Delimiter, q = QuoteChar;
  bool st = StrictDelimiter;
  Delimiter = ',';
  QuoteChar = '"';
  StrictDelimiter = false;
  try {
    SetDelimitedText(Value);
  } catch (...) {
    // Restored on the error path as well; otherwise a failed parse would leave the list with the
    // comma settings.
    Delimiter = d;
    QuoteChar = q;
    StrictDelimiter = st;
    throw;
  }
  Delimiter = d;
  QuoteChar = q;
  StrictDelimiter = st;
}

void TStrings::LoadFromStream(TStream* Stream) {
  int64_t size = Stream->Size() - Stream->Position();
  std::string s(static_cast<size_t>(std::max<int64_t>(0, size)), '\0');
  if (size > 0) Stream->ReadBuffer(s.data(), size);
  SetText(s);
}

void TStrings::SaveToStream(TStream* Stream) const {
  std::string s = Text();
  if (!s.empty()) Stream->WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

void TStrings::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

void TStrings::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(&f);
}

void TStrings::BeginUpdate() {
  if (FUpdateCount++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  // The count drops before SetUpdateState runs, so Changed sees 0 and can fire OnChange. Inner
  // pairs end silently, and an extra EndUpdate does nothing.
  if (FUpdateCount > 0 && --FUpdateCount == 0) SetUpdateState(false);
}

std::vector<std::string> TStrings::ToStringArray() const {
  std::vector<std::string> r;
  r.reserve(Count());
  for (int i = 0; i < Count(); ++i) r.push_back(Get(i));
  return r;
}

// ---------------------------------------------------------------------------------------------
// TStringList
// ---------------------------------------------------------------------------------------------

TStringList::~TStringList() {
  OnChange = nullptr;
  OnChanging = nullptr;
  if (OwnsObjects)
    for (auto& item : FList) FreeObject(item.FObject);
}

void TStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) Error("List index out of bounds (%d)", Index);
}

std::string TStringList::Get(int Index) const {
  CheckIndex(Index);
  return FList[Index].FString;
}

void TStringList::Put(int Index, const std::string& S) {
  if (FSorted) Error("Operation not allowed on sorted list", 0);
  CheckIndex(Index);
  Changing();
  FList[Index].FString = S;
  Changed();
}

TObject* TStringList::GetObject(int Index) const {
  CheckIndex(Index);
  return FList[Index].FObject;
}

void TStringList::PutObject(int Index, TObject* AObject) {
  CheckIndex(Index);
  Changing();
  if (OwnsObjects && FList[Index].FObject != AObject) FreeObject(FList[Index].FObject);
  FList[Index].FObject = AObject;
  Changed();
}

void TStringList::Insert(int Index, const std::string& S) { InsertObject(Index, S, nullptr); }

void TStringList::InsertObject(int Index, const std::string& S, TObject* AObject) {
  // A caller's index could break the order the binary search relies on, so a sorted list refuses
  // it. AddObject calls InsertItem directly, with the index from Find.
  if (FSorted) Error("Operation not allowed on sorted list", 0);
  if (Index < 0 || Index > Count()) Error("List index out of bounds (%d)", Index);
  InsertItem(Index, S, AObject);
}

void TStringList::InsertItem(int Index, const std::string& S, TObject* AObject) {
  Changing();
  FList.insert(FList.begin() + Index, TStringItem{S, AObject});
  Changed();
}

void TStringList::Delete(int Index) {
  CheckIndex(Index);
  Changing();
  TObject* obj = FList[Index].FObject;
  // The entry leaves the list before its object is freed, so the list doesn't hold a dangling
  // pointer in the meantime.
  FList.erase(FList.begin() + Index);
  if (OwnsObjects) FreeObject(obj);
  Changed();
}

void TStringList::Clear() {
  if (FList.empty()) return;
  Changing();
  std::vector<TStringItem> old;
  old.swap(FList);
  if (OwnsObjects)
    for (auto& item : old) FreeObject(item.FObject);
  Changed();
}

int TStringList::Add(const std::string& S) { return AddObject(S, nullptr); }

int TStringList::AddObject(const std::string& S, TObject* AObject) {
  int index;
  if (!FSorted) {
    index = Count();
  } else if (Find(S, index)) {
    // Here index is the match. dupIgnore returns it and leaves AObject neither stored nor freed;
    // dupError raises, so control doesn't reach the next case; dupAccept inserts in front of the
    // equal entries.
    switch (Duplicates) {
      case dupIgnore: return index;
      case dupError: Error("String list does not allow duplicates", 0);
      case dupAccept: break;
    }
  }
  InsertItem(index, S, AObject);
  return index;
}

int TStringList::IndexOf(const std::string& S) const {
  if (!FSorted) return TStrings::IndexOf(S);
  int i;
  return Find(S, i) ? i : -1;
}

void TStringList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  // Swapping whole items keeps each object with its string and frees nothing; PutObject would
  // release an owned object on replacement.
  std::swap(FList[Index1], FList[Index2]);
  Changed();
}

void TStringList::SetText(const std::string& Value) { TStrings::SetText(Value); }

// Binary search, which needs FList ordered by CompareStrings. Index becomes the match or, without
// one, the place where S belongs: for b in a, c it is 1.
bool TStringList::Find(const std::string& S, int& Index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = CompareStrings(FList[mid].FString, S);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // Without accepted duplicates the search can stop here, since lo = mid exceeds hi = mid -
        // 1. With dupAccept it goes on leftwards to the first equal entry: for b in a, b, b, c it
        // hits 1, then rules out 0 and ends with Index 1.
        if (Duplicates != dupAccept) lo = mid;
      }
    }
  }
  Index = lo;
  return found;
}

void TStringList::Sort() {
  CustomSort([](TStringList* list, int a, int b) {
    return list->CompareStrings(list->FList[a].FString, list->FList[b].FString);
  });
}

void TStringList::CustomSort(const TStringListSortCompare& Compare) {
  if (FList.size() < 2) return;
  Changing();
  // Sort an index permutation with the caller's comparison, then apply it.
  std::vector<int> order(FList.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // Compare gets indexes into FList, so the items must stay put until sorting is over; just the
  // permutation moves. The stable sort keeps entries that compare equal in their former order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Compare(this, a, b) < 0; });
  std::vector<TStringItem> sorted;
  sorted.reserve(FList.size());
  for (int i : order) sorted.push_back(std::move(FList[i]));
  FList.swap(sorted);
  Changed();
}

void TStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Sorting comes before the flag, so Find doesn't run on unsorted data. Duplicates already
  // present stay; the Duplicates setting acts on later adds.
  if (Value) Sort();
  FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  FCaseSensitive = Value;
  // The order depends on the comparison, so a sorted list has to be sorted again or Find could
  // miss entries.
  if (FSorted) Sort();
}

int TStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  return FCaseSensitive ? CompareStr(S1, S2) : CompareText(S1, S2);
}

void TStringList::SetUpdateState(bool Updating) {
  if (Updating) Changing();
  else Changed();
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

}  // namespace vrn
