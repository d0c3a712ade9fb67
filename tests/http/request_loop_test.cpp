// The request loop over an in-memory connection: the same bytes fed whole, in small pieces and
// one byte at a time give the same replies, so every read resumes where the last one stopped.
#include <gtest/gtest.h>

#include <regex>

#include "memory_io_handler.h"

namespace vrn {
namespace {

TEST(HTTPRequestLoop, RepliesDoNotDependOnHowTheBytesArrive) {
  TOwned<test::TLoopServer> server(Make<test::TLoopServer>(nullptr));
  server->KeepAlive = true;
  server->HeaderTimeOut = 0;
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
    Rs->ContentText = Rq->Document + ":" +
                      (Rq->PostStream() ? ReadTextFromStream(Rq->PostStream(), -1, Shared8BitEncoding()) : "");
  };
  server->OnCommandOther = server->OnCommandGet;
  const std::string input =
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"
      "PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nwxyz"
      "GET /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n";
  std::regex date("Date: [^\r]*\r\n");
  std::string whole = std::regex_replace(server->Run(input), date, "");
  for (const char* body : {"/a:", "/b:abcde", "/c:wxyz"}) EXPECT_NE(whole.find(body), std::string::npos) << body;
  EXPECT_NE(whole.find("HTTP/1.1 400 Bad Request"), std::string::npos);  // the last chunk size is no number
  for (size_t piece : {1u, 2u, 7u}) EXPECT_EQ(std::regex_replace(server->Run(input, piece), date, ""), whole) << piece;
}

}  // namespace
}  // namespace vrn
