/*
 * Checks the component, string list, stream and object list classes through the results and errors
 * a caller sees. The component tests build their objects with Make, which runs AfterConstruction
 * once the constructor is done, and small test classes record each step in a log or flag that
 * belongs to the test. Comparing that log shows the order of preparation, notification and
 * destruction, so it has to outlive the objects writing to it. Objects are freed by hand, by their
 * owner, by TOwned or by the list that holds them.
 */
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <cstdio>

#include "rtl/classes.h"
#include "rtl/streams.h"
#include "rtl/strings.h"

using namespace vrn;

namespace {

struct TTracked : TComponent {
  explicit TTracked(TComponent* owner, std::vector<std::string>* log, std::string tag)
      : TComponent(owner), Log(log), Tag_(std::move(tag)) {}
  ~TTracked() override { Log->push_back("free " + Tag_); }
  void AfterConstruction() override { Log->push_back("prepare " + Tag_); }
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    // Clearing Watched keeps it from pointing at a freed object. The tag can still be read because
    // the notice arrives before the leaving object's own destructor has run.
    if (op == opRemove && c == Watched) {
      Log->push_back(Tag_ + " lost " + static_cast<TTracked*>(c)->Tag_);
      Watched = nullptr;
    }
  }
  std::vector<std::string>* Log;
  std::string Tag_;
  TComponent* Watched = nullptr;
};

struct TFailing : TComponent {
  explicit TFailing(bool* freed) : Freed(freed) {}
  ~TFailing() override { *Freed = true; }
  // The constructor has finished by now, so C++ does not clean up by itself when this throws; Make
  // has to delete the object.
  void AfterConstruction() override { throw Exception("prepare failed"); }
  bool* Freed;
};

}  // namespace

TEST(Component, OwnerFreesChildrenAndNotifies) {
  std::vector<std::string> log;
  auto* owner = Make<TTracked>(nullptr, &log, "owner");
  auto* a = Make<TTracked>(owner, &log, "a");
  auto* b = Make<TTracked>(owner, &log, "b");
  auto* watcher = Make<TTracked>(nullptr, &log, "watcher");
  watcher->Watched = a;
  // The watcher does not own a, so it has to register to be told when a goes away.
  a->FreeNotification(watcher);
  EXPECT_EQ(owner->ComponentCount(), 2);
  b->Free();  // leaves its owner's list
  EXPECT_EQ(owner->ComponentCount(), 1);
  owner->Free();
  EXPECT_EQ(watcher->Watched, nullptr);
  watcher->Free();
  // The owner's own destructor body logs first; its remaining child goes afterwards, with the
  // watcher told in between. "free b" appears once, since b had already left the list.
  std::vector<std::string> want = {"prepare owner", "prepare a", "prepare b", "prepare watcher", "free b",
                                   "free owner", "watcher lost a", "free a", "free watcher"};
  EXPECT_EQ(log, want);
}

TEST(Component, FailedPreparationDeletesTheObject) {
  bool freed = false;
  EXPECT_THROW(Make<TFailing>(&freed), Exception);
  EXPECT_TRUE(freed);
}

TEST(Persistent, AssignAcrossClassesRaises) {
  TOwned<TStringList> list(Make<TStringList>());
  TOwned<TComponent> comp(Make<TComponent>(nullptr));
  EXPECT_RAISES(list->Assign(comp.get()), EConvertError, "Cannot assign a TComponent to a TStringList");
}

TEST(StringList, NamesValuesAndDelimitedForms) {
  TStringList l;
  l.Add("Host=example.com");
  l.Add("Upgrade=websocket");
  EXPECT_EQ(l.Values("host"), "example.com");
  EXPECT_EQ(l.IndexOfName("UPGRADE"), 1);
  // Setting an empty value removes the whole line, so Connection, added next, takes index 1.
  l.SetValues("Upgrade", "");
  EXPECT_EQ(l.Count(), 1);
  l.SetValues("Connection", "Upgrade");
  EXPECT_EQ(l.Names(1), "Connection");
  EXPECT_EQ(l.Text(), "Host=example.com\r\nConnection=Upgrade\r\n");

  TStringList c;
  // The blank after the first comma is dropped, two commas in a row give an empty item, and a
  // doubled quote inside quotes stands for one. Writing the list back quotes only the items that
  // need it.
  c.SetCommaText("a, \"b c\",d,,\"e\"\"f\"");
  ASSERT_EQ(c.Count(), 5);
  EXPECT_EQ(c[1], "b c");
  EXPECT_EQ(c[3], "");
  EXPECT_EQ(c[4], "e\"f");
  EXPECT_EQ(c.CommaText(), "a,\"b c\",d,,\"e\"\"f\"");

  TStringList strict;
  strict.Delimiter = ';';
  strict.StrictDelimiter = true;
  // In strict form a blank is ordinary text, and the delimiter at the end opens a third, empty
  // item.
  strict.SetDelimitedText("one two;three;");
  ASSERT_EQ(strict.Count(), 3);
  EXPECT_EQ(strict[0], "one two");
  EXPECT_EQ(strict[2], "");

  // The non-strict form ends at a NUL (it used to loop there without end).
  TStringList dotted;
  dotted.Delimiter = '.';
  // The length is given because a string built from the bare literal would stop at the NUL, after
  // three characters.
  dotted.SetDelimitedText(std::string("a.b\0c.d", 7));
  EXPECT_EQ(dotted.ToStringArray(), (std::vector<std::string>{"a", "b"}));

  TStringList t;
  // CR LF counts as one break, and a lone LF or CR as one each, which makes four lines.
  t.SetText("a\r\nb\nc\rd");
  EXPECT_EQ(t.Count(), 4);
  EXPECT_THROW(t.Get(4), EStringListError);
}

TEST(StringList, SortedDuplicatesAndCase) {
  TStringList l;
  l.SetSorted(true);
  l.Add("b");
  l.Add("A");
  l.Add("c");
  // Sorting ignores case at first, so the order is A, b, c and "a" matches "A" at index 0.
  EXPECT_EQ(l.Add("a"), 0);  // ignored duplicate: index of the existing one
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l[0], "A");
  l.Duplicates = dupError;
  EXPECT_THROW(l.Add("B"), EStringListError);
  // A sorted list chooses the positions itself, so inserting at a given index is refused.
  EXPECT_THROW(l.Insert(0, "x"), EStringListError);
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf("a"), -1);
  EXPECT_EQ(l.IndexOf("A"), 0);
}

TEST(Streams, MemoryStringAndFile) {
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  EXPECT_EQ(m.Size(), 5);
  m.SetPosition(1);
  char buf[8] = {};
  // Four of the five bytes are left after position 1. Read returns that shorter count, while
  // ReadBuffer raises when it cannot get all it asked for.
  EXPECT_EQ(m.Read(buf, 10), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);

  TStringStream s("abc");
  s.Seek(0, soEnd);
  s.WriteString("def");
  EXPECT_EQ(s.DataString(), "abcdef");
  s.SetPosition(2);
  EXPECT_EQ(s.ReadString(2), "cd");

  // The process id keeps test runs going on at the same time from sharing a file.
  std::string name = GetTempDir() + "vrn_stream_test_" + std::to_string(getpid());
  {
    TFileStream f(name, fmCreate, 0600);
    // A count of 0 copies the whole source from its start: s stands at position 4 here, yet all
    // six bytes arrive. The block closes the file before it is loaded again.
    f.CopyFrom(&s, 0);
  }
  TMemoryStream back;
  back.LoadFromFile(name);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.Memory()), back.Size()), "abcdef");
  DeleteFile(name);
  try {
    TFileStream f(name, fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot open file \"" + name + "\""), std::string::npos);
  }
}

TEST(Lists, IndexChecksAndOwnership) {
  TList<int> l;
  l.Add(1);
  l.Add(2);
  EXPECT_THROW(l.Delete(5), EListError);
  // Remove takes a value and returns the index it had.
  EXPECT_EQ(l.Remove(1), 0);
  EXPECT_EQ(l.Count(), 1);

  std::vector<std::string> log;
  {
    TObjectList<TTracked> owned;
    owned.Add(Make<TTracked>(nullptr, &log, "x"));
    owned.Add(Make<TTracked>(nullptr, &log, "y"));
    // Deleting an entry frees its object at once, so the log reads prepare x, prepare y, free x; y
    // follows when the list goes out of scope.
    owned.Delete(0);
  }
  EXPECT_EQ(log.back(), "free y");
  EXPECT_EQ(log[2], "free x");
}
