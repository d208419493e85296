#include "testserver/http_message.h"

#include <gtest/gtest.h>

namespace ombrel::testserver {
namespace {

TEST(HttpMessageTest, ResponseHead) {
  EXPECT_EQ(
      ResponseHead(200, "text/plain", 3, false, {}, "Sun, 06 Nov 1994 08:49:37 GMT"),
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: ombrel-testserver\r\n"
      "Cache-Control: no-store\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\n");
  const std::string chunked = ResponseHead(404, "", -1, true, {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.find("Content-Length"), std::string::npos);
  EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  // Every answer carries the time it was made.
  EXPECT_EQ(chunked.find("\r\nDate: "), chunked.find("\r\n"));
  EXPECT_EQ(chunked.substr(chunked.find("\r\nDate: ") + 8 + 29, 2), "\r\n");
}

}  // namespace
}  // namespace ombrel::testserver
