#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ferretkit/ferretkit.hpp"
#include "internal/testkit/httpserver.hpp"

namespace vq::ferretkit {
namespace {

const std::string kOnePage =
    "<div id=\"web\"><ol><li><a href=\"https://example.com/\">Exemplo</a><div>Trecho</div></li></ol></div>";

// The program's own GET against a loopback server.
TEST(HttpFetchTest, StatusBodyCapAndRedirects) {
  testkit::HttpServer server([](const testkit::ServerRequest& r) {
    testkit::ServerResponse resp;
    std::string q = r.query;
    if (q == "p=cheio") {
      resp.body = kOnePage + std::string(kMaxBody - kOnePage.size(), ' ');
    } else if (q == "p=grande") {
      resp.body = kOnePage + std::string(kMaxBody + 1 - kOnePage.size(), ' ');
    } else if (q == "p=desvio") {
      resp.status = 302;
      resp.headers = {{"Location", "/search?p=cheio"}};
    } else if (q == "p=curto") {
      resp.headers = {{"Content-Length", "100000"}};
      resp.body = kOnePage;
    } else {
      resp.status = 404;
    }
    return resp;
  });
  ASSERT_TRUE(server.Started()) << server.StartError();

  struct Case {
    std::string query, err, out;
  } cases[] = {
      {"cheio", "", "Resultados para cheio\n\n1. Exemplo\nhttps://example.com/\n"},
      {"grande", "Resposta incompleta ou maior que 5 MiB.", ""},
      {"curto", "Resposta incompleta ou maior que 5 MiB.", ""},
      {"desvio", "O buscador retornou HTTP 302.", ""},
      {"outra", "O buscador retornou HTTP 404.", ""},
  };
  for (const auto& c : cases) {
    size_t before = server.Requests();
    std::string out;
    base::Error err = Query({"pages", c.query}, server.URL(), HttpFetch(), out);
    EXPECT_EQ(err.Text(), c.err) << c.query;
    EXPECT_EQ(out, c.out) << c.query;
    EXPECT_EQ(server.Requests() - before, 1u) << c.query;  // one GET, redirects not followed
  }
}

TEST(HttpFetchTest, NoServerIsAConnectionFailure) {
  std::string url;
  {
    testkit::HttpServer gone([](const testkit::ServerRequest&) { return testkit::ServerResponse{}; });
    ASSERT_TRUE(gone.Started()) << gone.StartError();
    url = gone.URL();
  }
  std::string out;
  base::Error err = Query({"images", "gato"}, url, HttpFetch(), out);
  EXPECT_EQ(err.Text(), "A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto.");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vq::ferretkit
