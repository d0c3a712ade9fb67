#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "transport/text/reply.h"

using namespace vrn;

namespace {

std::vector<std::string> Lines(TStrings* s) { return s->ToStringArray(); }

TStringList* MakeLines(std::initializer_list<const char*> lines, TStringList& into) {
  into.Clear();
  for (const char* l : lines) into.Add(l);
  return &into;
}

}  // namespace

TEST(IdReplyRFC, ParsesAndFormatsMultiLineReplies) {
  TIdReplyRFC reply;
  TStringList wire;
  reply.SetFormattedReply(MakeLines({"220-Hello", "220-World", "220 Ready"}, wire));
  EXPECT_EQ(reply.Code(), "220");
  EXPECT_EQ(reply.NumericCode(), 220);
  EXPECT_EQ(Lines(reply.Text()), (std::vector<std::string>{"Hello", "World", "Ready"}));
  EXPECT_EQ(Lines(reply.FormattedReply()),
            (std::vector<std::string>{"220-Hello", "220-World", "220 Ready"}));
  EXPECT_TRUE(reply.ReplyExists());
  EXPECT_EQ(reply.DisplayName(), "220 Hello");

  // Short lines are read without fault: their text is what lies past the code.
  reply.SetFormattedReply(MakeLines({"250", "25"}, wire));
  EXPECT_EQ(reply.Code(), "250");
  EXPECT_EQ(Lines(reply.Text()), (std::vector<std::string>{"", ""}));

  reply.SetFormattedReply(MakeLines({}, wire));
  EXPECT_EQ(reply.Code(), "");
  EXPECT_FALSE(reply.ReplyExists());
  EXPECT_TRUE(reply.FormattedReply()->Count() == 0);

  // A bad code from the peer is an error, not a crash.
  EXPECT_THROW(reply.SetFormattedReply(MakeLines({"xyz oops"}, wire)), EIdException);
}

TEST(IdReplyRFC, FormatsWithoutTextOrWithoutCode) {
  TIdReplyRFC reply;
  reply.SetNumericCode(500);
  EXPECT_EQ(Lines(reply.FormattedReply()), (std::vector<std::string>{"500"}));
  reply.Clear();
  reply.Text()->Add("just text");
  EXPECT_EQ(Lines(reply.FormattedReply()), (std::vector<std::string>{"just text"}));
  EXPECT_TRUE(reply.ReplyExists());
}

TEST(IdReplyRFC, EndMarker) {
  TIdReplyRFC reply;
  struct {
    const char* line;
    bool end;
  } cases[] = {{"220 x", true}, {"220", true}, {"", true}, {"220-x", false}, {"2201x", false}};
  for (auto& c : cases) EXPECT_EQ(reply.IsEndMarker(c.line), c.end) << c.line;
}

TEST(IdReplyRFC, CodeValidationAndTextReset) {
  TIdReplyRFC reply;
  for (const char* bad : {"99", "1000", "2x0", "0"}) {
    EXPECT_RAISES(reply.SetCode(bad), EIdException, std::string("Reply Code is not valid: ") + bad);
  }
  reply.SetCode("");
  reply.SetCode("  ");  // blank: no code
  reply.SetReply(250, "line one\r\nline two");
  EXPECT_EQ(reply.Text()->Count(), 2);
  reply.SetCode("250");  // the same code keeps the text
  EXPECT_EQ(reply.Text()->Count(), 2);
  reply.SetCode("251");  // a new code drops it
  EXPECT_EQ(reply.Text()->Count(), 0);
  EXPECT_EQ(reply.Code(), "251");
}

TEST(IdReplyRFC, RaiseReplyErrorCarriesCodeAndText) {
  TIdReplyRFC reply;
  reply.SetReply(421, "a\nb");
  try {
    reply.RaiseReplyError();
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode, 421);
    EXPECT_STREQ(e.what(), "a\r\nb\r\n");
    EXPECT_EQ(e.ClassName(), "EIdReplyRFCError");
  }
}

TEST(IdReplyRFC, AssignCopiesCodeAndText) {
  TIdReplyRFC from, to;
  from.SetReply(354, "go ahead");
  to.Assign(&from);
  EXPECT_EQ(to.NumericCode(), 354);
  EXPECT_EQ(Lines(to.Text()), (std::vector<std::string>{"go ahead"}));

  // An empty reply assigns as empty, not as the invalid code "0".
  TIdReplyRFC empty;
  to.Assign(&empty);
  EXPECT_EQ(to.Code(), "");
  EXPECT_EQ(to.Text()->Count(), 0);

  TStringList other;
  EXPECT_THROW(other.Assign(&from), EConvertError);
}

TEST(IdReplies, CodesAreUniqueAndServeDefaultTexts) {
  TIdReplies table(nullptr, ReplyClassOf<TIdReplyRFC>());
  table.Add(250, "OK");
  EXPECT_RAISES(table.Add("250", "again"), EIdException, "Reply Code already exists: 250");
  EXPECT_EQ(table.Count(), 1);
  EXPECT_THROW(table.Add("99", "bad"), EIdException);
  EXPECT_EQ(table.Count(), 1);

  // Changing a member's code to one the table has is refused too.
  TIdReply* second = table.Add(354, "Start");
  EXPECT_THROW(second->SetCode("250"), EIdException);
  EXPECT_EQ(table.Find("354"), second);
  EXPECT_EQ(table.Find("354", second), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);

  TIdReplyRFC reply(nullptr, &table);
  reply.SetCode("250");
  reply.UpdateText();
  EXPECT_EQ(Lines(reply.Text()), (std::vector<std::string>{"OK"}));
  reply.Text()->Clear();
  reply.Text()->Add("mine");
  reply.UpdateText();  // a reply with text keeps it
  EXPECT_EQ(Lines(reply.Text()), (std::vector<std::string>{"mine"}));
}
