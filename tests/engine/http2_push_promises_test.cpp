// The HTTP server components' table of resources to push per path.
#include <gtest/gtest.h>

#include "engine/http2_push_promises.h"

namespace vrn::test {
namespace {

TEST(HTTP2PushPromiseList, TheFirstItemOfAPathWinsAndEmptyLinksAreNone) {
  TvrnHTTP2PushPromiseList list;
  TStringList none, first, second;
  first.Add("/a.css");
  second.Add("/b.css");
  // An entry whose list has no links must look the same to a caller as a path never added.
  list.AddPushPromise("/empty", &none);
  list.AddPushPromise("/index.html", &first);
  list.AddPushPromise("/index.html", &second);
  EXPECT_EQ(list.GetPushPromiseLinks("/empty"), nullptr);
  EXPECT_EQ(list.GetPushPromiseLinks("/missing"), nullptr);
  ASSERT_NE(list.GetPushPromiseLinks("/index.html"), nullptr);
  // Exactly one line shows that the second list neither replaced the first nor was appended to it.
  EXPECT_EQ(list.GetPushPromiseLinks("/index.html")->Text(), "/a.css\r\n");
  // Paths are matched with case.
  EXPECT_EQ(list.GetPushPromiseLinks("/INDEX.html"), nullptr);
}

}  // namespace
}  // namespace vrn::test
