/*
 * Checks the test helpers themselves: the temporary folder's cleanup, the child program's presence
 * and the HTTP server's request limit.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/http.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::testkit {
namespace {

TEST(TempDir, RemovedWithItsContent) {
  // Declared outside the block so that the path can still be checked after the folder object is
  // destroyed.
  std::filesystem::path p;
  {
    TempDir d;
    p = d.path();
    EXPECT_TRUE(std::filesystem::is_directory(p));
    d.Write("sub/file.txt", "content");
    EXPECT_EQ(d.Read("sub/file.txt"), "content");
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(TestChild, Exists) { EXPECT_TRUE(std::filesystem::exists(TestChildPath())) << TestChildPath(); }

TEST(HttpServer, StopsAfterMaxRequests) {
  HttpServer::Options o;
  o.max_requests = 1;
  HttpServer srv([](const ServerRequest&) { return ServerResponse{200, {}, "one"}; }, o);
  base::HttpRequest req;
  req.url = srv.URL() + "/";
  req.connect_timeout = std::chrono::milliseconds(500);
  req.total_timeout = std::chrono::milliseconds(1000);
  auto a = base::HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->body, "one");
  // The first request used up the limit of one, so this one must fail; the timeouts keep that
  // failure within about a second.
  auto b = base::HttpDo(base::Context::Background(), req);
  EXPECT_FALSE(b);
}

}  // namespace
}  // namespace vq::testkit
