/*
 * Exercises the engine's queues: the plain and the bounded queue, the queue with a lookup cache,
 * the lists that spread items over buckets or named queues, and the queued messages themselves.
 * Ownership is followed through a counter that the test item's destructor raises, so a leak or an
 * early free shows up as a wrong number. The last two tests share queues between threads and check
 * that lookups, totals and the cache stay consistent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/pack_helpers.h"
#include "engine/queues.h"

using namespace vrn;

namespace {

// Shared by the tests in this file and atomic because items are also destroyed on worker threads.
// SetUp puts it back to zero, so the counts in each test start afresh.
std::atomic<int> gFreed{0};

struct TItem : TvrnQueueNameItemBase {
  TItem(const std::string& id, const std::string& queue = "") {
    ID = id;
    Queue = queue;
  }
  ~TItem() override { ++gFreed; }
};

class Queues : public ::testing::Test {
 protected:
  void SetUp() override { gFreed = 0; }
};

// The TLocked temporary lives until the return expression is done, so it covers the reading of the
// count.
template <class T>
int ListCount(TvrnThreadListOf<T>& aList) {
  return typename TvrnThreadListOf<T>::TLocked(aList).Count();
}

}  // namespace

TEST_F(Queues, FIFOQueueDropsTheOldestWhenFull) {
  TvrnFIFOQueue fifo;
  // With room for two, adding "3" pushes out "1", and because the queue owns its objects it frees
  // it. The local pointer to that item must not be used afterwards.
  fifo.MaxItems = 2;
  fifo.OwnObjects = true;
  auto* first = new TItem("1");
  fifo.AddItem(first);
  fifo.AddItem(new TItem("2"));
  fifo.AddItem(new TItem("3"));
  EXPECT_EQ(gFreed.load(), 1);
  EXPECT_EQ(fifo.Count(), 2);
  EXPECT_EQ(fifo.GetItemByIndex(0)->ID, "2");
  EXPECT_EQ(fifo.GetItem("1"), nullptr);
}

TEST_F(Queues, QueueLooksUpTheFirstOfEqualIDsAndChecksIndexes) {
  TvrnQueue queue;
  auto* a = new TItem("same");
  auto* b = new TItem("same");
  queue.AddItem(a);
  queue.AddItem(b);
  EXPECT_EQ(queue.GetItem("same"), a);
  EXPECT_EQ(queue.GetItem("SAME"), nullptr);  // IDs compare exactly
  // Removes a, the first of the two. The queue does not own its items yet, so a has to be deleted
  // by the test.
  EXPECT_TRUE(queue.DeleteItem("same"));
  EXPECT_EQ(queue.GetItem("same"), b);
  EXPECT_EQ(gFreed.load(), 0);  // not owning
  delete a;

  // One item is left. An index past the end gives null or false, while a negative one raises
  // EListError.
  EXPECT_EQ(queue.GetItemByIndex(1), nullptr);
  EXPECT_EQ(queue.GetItem(0), b);
  EXPECT_THROW(queue.GetItemByIndex(-1), EListError);
  EXPECT_THROW(queue.DeleteItem(-1), EListError);
  EXPECT_FALSE(queue.DeleteItem(1));
  EXPECT_FALSE(queue.DeleteItem("missing"));
  // Ownership can be switched on later and governs the deletions that follow: b is now freed by
  // the queue, which brings the count to two.
  queue.OwnObjects = true;
  EXPECT_TRUE(queue.DeleteItem(0));
  EXPECT_EQ(gFreed.load(), 2);

  queue.AddItem(new TItem("x"));
  queue.AddItem(new TItem("y"));
  queue.Clear();
  EXPECT_EQ(gFreed.load(), 4);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST_F(Queues, CacheQueueKeepsCacheAndQueueConsistent) {
  // Created with no owner, so the test has to end it with Free, which also frees the items still
  // queued.
  auto* cq = Make<TvrnCacheQueue>(nullptr);
  // The cache only refers to items held by the queue. Dropping an entry from the cache therefore
  // frees nothing, whereas deleting an item has to take it out of both, or the cache would keep a
  // dangling pointer.
  cq->SetCacheSize(2);
  cq->SetOwnObjects(true);
  for (const char* id : {"a", "b", "c"}) cq->AddItem(new TItem(id));
  EXPECT_EQ(cq->Cache()->Count(), 0);  // lookups fill the cache
  EXPECT_EQ(cq->GetItem("a")->ID, "a");
  EXPECT_EQ(cq->GetItem("a")->ID, "a");  // a cache hit adds nothing
  EXPECT_EQ(cq->Cache()->Count(), 1);
  cq->GetItem("b");
  cq->GetItem("c");  // the cache holds two: "a" dropped, not freed
  EXPECT_EQ(cq->Cache()->Count(), 2);
  EXPECT_EQ(cq->Cache()->GetItem("a"), nullptr);
  EXPECT_EQ(gFreed.load(), 0);

  // "c" is both cached and queued, yet it is freed once. "b" stays cached, and "a" and "b" stay
  // queued.
  EXPECT_TRUE(cq->DeleteItem("c"));
  EXPECT_EQ(gFreed.load(), 1);
  EXPECT_EQ(cq->GetItem("c"), nullptr);
  EXPECT_EQ(cq->Cache()->Count(), 1);
  EXPECT_EQ(cq->Count(), 2);
  EXPECT_EQ(cq->GetItemByIndex(0)->ID, "a");
  cq->Free();
  EXPECT_EQ(gFreed.load(), 3);
}

TEST_F(Queues, CacheListSpreadsItemsOverBuckets) {
  {
    TvrnCacheQueueListBase list;
    EXPECT_EQ(list.Count(), 0);
    // Set before the first item arrives, because buckets are created on demand and take over the
    // size; bucket "A" reports 4 below.
    list.CacheSize = 4;
    for (const char* id : {"A1", "A2", "B1"}) list.AddItem(new TItem(id));
    EXPECT_EQ(list.Count(), 3);
    // By default the first character of the ID picks the bucket: A1 and A2 share one and B1 gets
    // another.
    EXPECT_EQ(ListCount(list), 2);
    EXPECT_EQ(list.GetItem("A2")->ID, "A2");
    EXPECT_EQ(list.GetQueue("A")->CacheSize(), 4);
    EXPECT_EQ(list.GetItem("C9"), nullptr);  // looking up creates the (empty) bucket
    EXPECT_EQ(ListCount(list), 3);
    EXPECT_TRUE(list.DeleteItem("A1"));
    EXPECT_FALSE(list.DeleteItem("D1"));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(gFreed.load(), 1);
  }
  EXPECT_EQ(gFreed.load(), 3);  // the buckets owned the rest

  TvrnCacheQueueListBase flat;
  // With level 0 the key is empty for whatever ID is given, so all items land in one bucket.
  flat.GroupLevel = 0;
  flat.AddItem(new TItem("A1"));
  flat.AddItem(new TItem("B1"));
  EXPECT_EQ(ListCount(flat), 1);
  EXPECT_EQ(flat.GetQueue("")->Count(), 2);
  EXPECT_EQ(flat.GetQueueKey("whatever"), "");
  flat.GroupLevel = 3;
  // An ID shorter than the level is used whole as its key.
  EXPECT_EQ(flat.GetQueueKey("AB"), "AB");
  EXPECT_EQ(flat.GetQueueKey("ABCD"), "ABC");
}

TEST_F(Queues, CacheListComponentForwards) {
  auto* list = Make<TvrnCacheQueueList>(nullptr);
  EXPECT_EQ(list->GroupLevel(), 1);
  EXPECT_EQ(list->CacheSize(), 0);
  // Passed on to the inner list, where the bucket for "F" picks it up when it is created.
  list->SetCacheSize(3);
  list->AddItem(new TItem("F00"));
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->GetItem("F00")->ID, "F00");
  EXPECT_EQ(list->QueueList()->GetQueue("F")->CacheSize(), 3);
  EXPECT_TRUE(list->DeleteItem("F00"));
  EXPECT_EQ(list->Count(), 0);
  list->Free();
}

TEST_F(Queues, NamedQueues) {
  TvrnQueueNameListBase names;
  EXPECT_EQ(names.Count(), 0);
  EXPECT_TRUE(names.AddItem(new TItem("c1", "news")));
  EXPECT_TRUE(names.AddItem(new TItem("c2", "news")));
  // An ID has to be unique within one queue only, so c1 may be in "news" and in "two words" at
  // once.
  EXPECT_TRUE(names.AddItem(new TItem("c1", "two words")));
  auto* dup = new TItem("c1", "news");
  // A refused item is not taken over, so the caller has to delete it; that deletion is the one
  // counted below.
  EXPECT_FALSE(names.AddItem(dup));  // stays with the caller
  delete dup;
  EXPECT_EQ(gFreed.load(), 1);
  EXPECT_EQ(names.Count(), 3);

  // A name nobody used (a peer may send any) is looked up without a queue coming of it.
  EXPECT_EQ(names.GetQueueByName("a,b"), nullptr);
  EXPECT_EQ(names.GetQueueByName("news")->Count(), 2);
  EXPECT_EQ(names.GetQueueByName("news")->QueueName, "news");
  // Names containing a space or a comma are quoted, so the text can be split again without
  // breaking them.
  EXPECT_EQ(names.GetQueuesDelimitedText(), "\"two words\",news");
  EXPECT_TRUE(names.AddItem(new TItem("c3", "a,b")));
  EXPECT_EQ(names.GetQueueByName("a,b")->Count(), 1);
  EXPECT_EQ(names.GetQueuesDelimitedText(), "\"a,b\",\"two words\",news");
  EXPECT_TRUE(names.DeleteItem("a,b", "c3"));
  EXPECT_EQ(gFreed.load(), 2);

  // c1 was in two queues as two separate items, so the freed count rises from two to four and c2
  // alone remains.
  names.DeleteItem("c1");  // from every queue
  EXPECT_EQ(names.Count(), 1);
  EXPECT_EQ(gFreed.load(), 4);
  // The result tells whether the queue was found, not whether the ID was in it.
  EXPECT_TRUE(names.DeleteItem("news", "nothing"));
  EXPECT_FALSE(names.DeleteItem("nowhere", "c2"));
  EXPECT_TRUE(names.DeleteItem("news", "c2"));
  EXPECT_EQ(names.Count(), 0);
}

TEST_F(Queues, QueueObjectsAndTheirList) {
  TvrnQueueObject obj;
  EXPECT_EQ(obj.OpCode, opText);
  EXPECT_EQ(obj.Streaming, stmNone);
  EXPECT_EQ(obj.Size, 0);
  EXPECT_EQ(obj.Stream(), nullptr);

  TStringStream first("first"), second("second!");
  // The position is moved away from the start to show that SetStream copies the whole stream, all
  // 7 bytes, and not just the rest. The second call also replaces the copy made by the first.
  second.SetPosition(3);
  obj.SetStream(&first);
  obj.SetStream(&second);
  ASSERT_NE(obj.Stream(), nullptr);
  ASSERT_EQ(obj.Stream()->Size(), 7);
  std::string copy(7, '\0');
  obj.Stream()->SetPosition(0);
  obj.Stream()->ReadBuffer(copy.data(), 7);
  EXPECT_EQ(copy, "second!");
  EXPECT_EQ(second.DataString(), "second!");  // the caller's stream is untouched

  std::atomic<int> freed{0};
  // Holds a reference to the counter, so the counter is declared outside the block and outlives
  // the list.
  struct TCounted : TvrnQueueObject {
    explicit TCounted(std::atomic<int>& f) : F(f) {}
    ~TCounted() override { ++F; }
    std::atomic<int>& F;
  };
  {
    TvrnQueueList list;
    list.Add(new TCounted(freed));
    list.Add(new TCounted(freed));
    list.FreeObjects();
    EXPECT_EQ(freed.load(), 2);
    EXPECT_TRUE(list.IsEmpty());
    // Left in the list on purpose: its destructor has to free this one, which makes three.
    list.Add(new TCounted(freed));
  }
  EXPECT_EQ(freed.load(), 3);
}

TEST_F(Queues, ConcurrentRegistryUse) {
  auto* registry = Make<TvrnCacheQueueList>(nullptr);
  registry->SetCacheSize(4);
  std::vector<std::thread> threads;
  // The workers only count their misses; the main thread checks the total after the joins.
  std::atomic<int> misses{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 200; ++i) {
        // Fresh GUIDs keep the threads' IDs apart and spread the items over the buckets.
        mine.push_back(NewGuidHex());
        registry->AddItem(new TItem(mine.back()));
      }
      // Each thread looks up only its own IDs and deletes them after this loop, so no returned
      // item can be freed while it is in use.
      for (int i = 0; i < 200; ++i)
        if (!registry->GetItem(mine[i]) || registry->GetItem(mine[i])->ID != mine[i]) ++misses;
      for (int i = 0; i < 200; i += 2) registry->DeleteItem(mine[i]);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  // Each of the three threads adds 200 items and deletes the 100 at even positions, which leaves 3
  // * 100.
  EXPECT_EQ(registry->Count(), 300);
  EXPECT_LE(ListCount(*registry->QueueList()), 16);  // one bucket per first hex digit
  registry->Free();

  // Find-or-create is one step: racing threads share one new queue.
  TvrnQueueNameListBase names;
  // The threads have been joined by now; destroying one that is still joinable would end the
  // program.
  threads.clear();
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      // The IDs run from 0, 100 and 200, fifty each, so none is refused as a duplicate and 150
      // must remain.
      for (int i = 0; i < 50; ++i) names.AddItem(new TItem(std::to_string(t * 100 + i), "chan"));
    });
  for (auto& t : threads) t.join();
  // Had two threads each created a queue, the name would be listed twice.
  EXPECT_EQ(names.GetQueuesDelimitedText(), "chan");
  EXPECT_EQ(names.Count(), 150);
}

TEST_F(Queues, CacheNeverKeepsAnItemDeletedByAnotherThread) {
  auto* cq = Make<TvrnCacheQueue>(nullptr);
  // The cache holds 8 of the 16 IDs in use, so lookups also push entries out while the writer
  // deletes items.
  cq->SetCacheSize(8);
  cq->SetOwnObjects(true);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string id = "k" + std::to_string(i % 16);
      cq->AddItem(new TItem(id));
      cq->DeleteItem(id);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      for (int j = 0; !done; ++j) {
        std::string id = "k" + std::to_string(j % 16);
        // The queue owns its items, so the writer's DeleteItem frees them. The lock has to span
        // both the lookup and the reading of the ID, or the item could vanish in between.
        cq->Queue()->LockList();  // hold the bucket while using what it returned
        if (TvrnQueueItemBase* item = cq->GetItem(id))
          if (item->ID != id) ++wrong;
        cq->Queue()->UnlockList();
      }
    });
  // The writer is joined first because the readers loop until it sets done.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cq->Count(), 0);
  // The writer deleted everything it added, so an ID still found here could only come from a stale
  // cache entry pointing to a freed item.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(cq->GetItem("k" + std::to_string(i)), nullptr);
  cq->Free();
}
