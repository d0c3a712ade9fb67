/*
 * Keeps a reply as a code plus text lines and converts it to wire lines and back. A new code goes
 * in through SetCode, which validates it, asks an owning TIdReplies whether another reply already
 * has it, and then drops the old text; the methods that set both parts therefore set the code
 * first and the text second. TIdReplyRFC adds the numeric range and the "250-"/"250 " line form.
 * TIdReplies looks replies up by code, both to keep codes unique and to supply default texts.
 */
#include "transport/text/reply.h"

namespace vrn {

namespace {
const char* const RSReplyInvalidCode = "Reply Code is not valid: %s";
const char* const RSReplyCodeAlreadyExists = "Reply Code already exists: %s";
}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdReply
// ---------------------------------------------------------------------------------------------

TIdReply::TIdReply(TCollection* ACollection)
    : TCollectionItem(ACollection),
      FText(std::make_unique<TStringList>()),
      FFormattedReply(std::make_unique<TStringList>()) {}

TIdReply::TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts) : TIdReply(ACollection) {
  // Held as a bare pointer and not owned: the table has to outlive the last UpdateText call on
  // this reply.
  FReplyTexts = AReplyTexts;
}

void TIdReply::SetCode(const std::string& AValue) {
  // Setting the code it already has returns before Clear, so the text lines survive.
  if (AValue == FCode) return;
  // Both checks run before Clear, so a refused code leaves the old code and text untouched.
  if (!IsValidCode(AValue)) throw EIdException(Format(RSReplyInvalidCode, {AValue}));
  // A reply that stands alone or sits in another kind of collection gets no uniqueness check.
  if (auto* replies = dynamic_cast<TIdReplies*>(Collection()))
    if (replies->Find(AValue, this))
      throw EIdException(Format(RSReplyCodeAlreadyExists, {AValue}));
  Clear();
  FCode = AValue;
}

Integer TIdReply::NumericCode() const { return StrToIntDef(FCode, 0); }

void TIdReply::SetNumericCode(Integer AValue) { SetCode(IntToStr(AValue)); }

void TIdReply::SetText(const TStrings* AValue) { FText->Assign(AValue); }

bool TIdReply::IsValidCode(const std::string& ACode) const {
  (void)ACode;
  return true;
}

void TIdReply::Clear() {
  FText->Clear();
  FCode.clear();
}

bool TIdReply::IsEndMarker(const std::string& ALine) const {
  (void)ALine;
  return false;
}

bool TIdReply::ReplyExists() const { return !FCode.empty(); }

void TIdReply::SetReply(Integer ACode, const std::string& AText) {
  SetReply(IntToStr(ACode), AText);
}

void TIdReply::SetReply(const std::string& ACode, const std::string& AText) {
  // The code must come first, because a changed code clears the text. With an unchanged code
  // nothing is cleared, and the next call replaces the old lines.
  SetCode(ACode);
  FText->SetText(AText);
}

void TIdReply::UpdateText() {
  if (FReplyTexts) FReplyTexts->UpdateText(this);
}

std::string TIdReply::DisplayName() const {
  if (FText->Count() > 0) return FCode + " " + FText->Get(0);
  return FCode;
}

void TIdReply::AssignTo(TPersistent* Dest) const {
  auto* reply = dynamic_cast<TIdReply*>(Dest);
  if (!reply) {
    TCollectionItem::AssignTo(Dest);
    return;
  }
  // Code before text, or SetCode would wipe the lines just copied. If Dest is another item of the
  // same TIdReplies, a non-empty code counts as a duplicate and raises.
  reply->SetCode(FCode);
  reply->SetText(FText.get());
}

TStrings* TIdReply::ClearedFormattedReply() {
  // One list serves every read, so a pointer obtained from an earlier FormattedReply call shows
  // the new content from here on.
  FFormattedReply->Clear();
  return FFormattedReply.get();
}

TStrings* TIdReply::CurrentFormattedReply() { return ClearedFormattedReply(); }

// ---------------------------------------------------------------------------------------------
// TIdReplyRFC
// ---------------------------------------------------------------------------------------------

bool TIdReplyRFC::IsValidCode(const std::string& ACode) const {
  // A blank code stands for "no code" and has to pass, since AssignTo and AssignFormattedReply may
  // both hand one to SetCode.
  if (Trim(ACode).empty()) return true;
  // Text that is no number becomes 0 and falls below the range, so "abc" is refused just as "99"
  // is.
  Integer code = StrToIntDef(ACode, 0);
  return code >= 100 && code <= 999;
}

bool TIdReplyRFC::IsEndMarker(const std::string& ALine) const {
  // "250-first" has "-" at index 3 and goes on; "250 last" ends the reply, and so does a bare
  // "250", which is too short to hold a separator.
  return ALine.size() < 4 || ALine[3] == ' ';
}

void TIdReplyRFC::RaiseReplyError() {
  std::string text;
  for (int i = 0; i < Text()->Count(); ++i) text += Text()->Get(i) + "\r\n";
  throw EIdReplyRFCError(NumericCode(), text);
}

bool TIdReplyRFC::ReplyExists() const { return NumericCode() > 0 || Text()->Count() > 0; }

void TIdReplyRFC::AssignTo(TPersistent* Dest) const {
  auto* reply = dynamic_cast<TIdReplyRFC*>(Dest);
  if (!reply) {
    TIdReply::AssignTo(Dest);
    return;
  }
  // A reply without a code hands on no code: "0" is not a valid code to write.
  if (NumericCode() > 0) reply->SetNumericCode(NumericCode());
  else reply->SetCode("");
  reply->SetText(Text());
}

TStrings* TIdReplyRFC::CurrentFormattedReply() {
  TStrings* lines = ClearedFormattedReply();
  Integer code = NumericCode();
  const TStrings* text = Text();
  // Without a code there is nothing to prefix, so the text lines go out as they are.
  if (code <= 0) {
    lines->AddStrings(text);
    return lines;
  }
  std::string prefix = IntToStr(code);
  if (text->Count() == 0) {
    lines->Add(prefix);
    return lines;
  }
  int last = text->Count() - 1;
  // Code 250 with the lines "a" and "b" gives "250-a" and "250 b"; a single line gets the space
  // form at once.
  for (int i = 0; i <= last; ++i) lines->Add(prefix + (i < last ? "-" : " ") + text->Get(i));
  return lines;
}

void TIdReplyRFC::AssignFormattedReply(const TStrings* AValue) {
  // Needed although SetCode clears too: when the incoming code equals the current one SetCode
  // returns early, and the new lines would be added after the old ones.
  Clear();
  if (!AValue || AValue->Count() == 0) return;
  // Only the first line supplies the code. "250-first" yields "250", and the text starts at the
  // fifth character, "first". An invalid code raises here and leaves the reply empty.
  SetCode(Trim(Copy(AValue->Get(0), 1, 3)));
  // The separator is not checked here: IsEndMarker decides where a reply read ends.
  for (int i = 0; i < AValue->Count(); ++i) Text()->Add(Copy(AValue->Get(i), 5));
}

// ---------------------------------------------------------------------------------------------
// TIdReplies
// ---------------------------------------------------------------------------------------------

TIdReplies::TIdReplies(TPersistent* AOwner, TIdReplyClass AReplyClass)
    : TOwnedCollection(AOwner, [factory = std::move(AReplyClass)](TCollection* c) {
        return static_cast<TCollectionItem*>(factory(c));
      }) {}

TIdReply* TIdReplies::Find(const std::string& ACode, TIdReply* AIgnore) {
  // Replies without a code never match, so several of them can share one table.
  if (ACode.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i) {
    TIdReply* reply = Items(i);
    if (reply != AIgnore && reply->Code() == ACode) return reply;
  }
  return nullptr;
}

void TIdReplies::UpdateText(TIdReply* AReply) {
  if (AReply->Text()->Count() > 0) return;
  // AReply is passed as the one to ignore, so a textless reply that is itself in the table does
  // not find itself.
  if (TIdReply* entry = Find(AReply->Code(), AReply)) AReply->SetText(entry->Text());
}

TIdReply* TIdReplies::Add() { return static_cast<TIdReply*>(TCollection::Add()); }

TIdReply* TIdReplies::Add(Integer ACode, const std::string& AText) {
  return Add(IntToStr(ACode), AText);
}

TIdReply* TIdReplies::Add(const std::string& ACode, const std::string& AText) {
  TIdReply* reply = Add();
  try {
    reply->SetReply(ACode, AText);
  } catch (...) {
    // The item joined the collection before its code was checked; freeing it keeps a refused reply
    // from staying behind as an empty entry.
    reply->Free();
    throw;
  }
  return reply;
}

TIdReply* TIdReplies::Items(int Index) const {
  return static_cast<TIdReply*>(TCollection::Items(Index));
}

void TIdReplies::SetItems(int Index, const TIdReply* Value) { Items(Index)->Assign(Value); }

}  // namespace vrn
