// Replies of line-based text protocols: a code and text lines, converted to and from the wire
// lines. TIdReplyRFC is the three-digit form ("250-first", ..., "250 last"); TIdReplies is a
// table of replies with unique codes that serves default texts. A reply owns its two line lists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rtl/classes.h"
#include "rtl/strings.h"
#include "transport/core/exceptions.h"

namespace vrn {

VRN_EXCEPTION(EIdReplyError, EIdException)

// A reply code the caller does not accept; ErrorCode is that code.
class EIdReplyRFCError : public EIdReplyError {
 public:
  using EIdReplyError::EIdReplyError;
  EIdReplyRFCError(Integer AErrorCode, const std::string& AReplyMessage)
      : EIdReplyError(AReplyMessage), ErrorCode(AErrorCode) {}
  static EIdReplyRFCError CreateError(Integer AErrorCode, const std::string& AReplyMessage) {
    return EIdReplyRFCError(AErrorCode, AReplyMessage);
  }
  std::string ClassName() const override { return "EIdReplyRFCError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  Integer ErrorCode = 0;
};

class TIdReplies;

// One reply: a code (empty when none) and its text lines. It may stand alone or live in a
// TIdReplies, where codes are unique.
class TIdReply : public TCollectionItem {
 public:
  explicit TIdReply(TCollection* ACollection = nullptr);
  TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts);
  VRN_CLASSNAME(TIdReply)

  const std::string& Code() const { return FCode; }
  // Raises EIdException "Reply Code is not valid: %s" for a code IsValidCode refuses and
  // "Reply Code already exists: %s" for a code another reply of the collection has. A new code
  // drops the text lines.
  void SetCode(const std::string& AValue);
  // The code as a number, 0 when it is none.
  Integer NumericCode() const;
  void SetNumericCode(Integer AValue);
  TStrings* Text() { return FText.get(); }
  const TStrings* Text() const { return FText.get(); }
  void SetText(const TStrings* AValue);
  // The reply as wire lines, rebuilt on every read.
  TStrings* FormattedReply() { return CurrentFormattedReply(); }
  void SetFormattedReply(const TStrings* AValue) { AssignFormattedReply(AValue); }
  TIdReplies* ReplyTexts() const { return FReplyTexts; }

  virtual bool IsValidCode(const std::string& ACode) const;
  virtual void Clear();
  // Whether ALine ends a multi-line reply on the wire.
  virtual bool IsEndMarker(const std::string& ALine) const;
  virtual void RaiseReplyError() = 0;
  virtual bool ReplyExists() const;
  virtual void SetReply(Integer ACode, const std::string& AText);
  virtual void SetReply(const std::string& ACode, const std::string& AText);
  // A reply without text takes the text of the table's entry with the same code.
  void UpdateText();

  std::string DisplayName() const override;

 protected:
  void AssignTo(TPersistent* Dest) const override;
  virtual TStrings* ClearedFormattedReply();
  virtual TStrings* CurrentFormattedReply();
  virtual void AssignFormattedReply(const TStrings* AValue) = 0;

 private:
  std::string FCode;
  std::unique_ptr<TStringList> FText;
  std::unique_ptr<TStringList> FFormattedReply;
  TIdReplies* FReplyTexts = nullptr;
};

// The reply of line-based internet protocols: codes 100 to 999; every wire line but the last is
// the code, "-" and a text line, the last is the code, a space and a text line.
class TIdReplyRFC : public TIdReply {
 public:
  using TIdReply::TIdReply;
  VRN_CLASSNAME(TIdReplyRFC)

  bool IsValidCode(const std::string& ACode) const override;
  bool IsEndMarker(const std::string& ALine) const override;
  // Raises EIdReplyRFCError with the code and the text lines, each followed by CR LF.
  [[noreturn]] void RaiseReplyError() override;
  bool ReplyExists() const override;

 protected:
  void AssignTo(TPersistent* Dest) const override;
  TStrings* CurrentFormattedReply() override;
  void AssignFormattedReply(const TStrings* AValue) override;
};

// The class of the replies a table creates.
using TIdReplyClass = std::function<TIdReply*(TCollection* ACollection)>;

template <class T>
TIdReplyClass ReplyClassOf() {
  return [](TCollection* ACollection) -> TIdReply* { return new T(ACollection); };
}

// A table of replies with unique codes, used for default texts per code.
class TIdReplies : public TOwnedCollection {
 public:
  TIdReplies(TPersistent* AOwner, TIdReplyClass AReplyClass);
  VRN_CLASSNAME(TIdReplies)

  // The first reply whose code equals ACode exactly and which is not AIgnore; nil for an
  // empty code or when there is none.
  virtual TIdReply* Find(const std::string& ACode, TIdReply* AIgnore = nullptr);
  virtual void UpdateText(TIdReply* AReply);
  TIdReply* Add();
  // Raise as SetReply does; the new reply is dropped then.
  TIdReply* Add(Integer ACode, const std::string& AText);
  TIdReply* Add(const std::string& ACode, const std::string& AText);
  TIdReply* Items(int Index) const;
  void SetItems(int Index, const TIdReply* Value);
};

}  // namespace vrn
