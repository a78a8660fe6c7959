#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ferretkit/ferretkit.hpp"
#include "internal/testkit/httpserver.hpp"

namespace vq::reader {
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

// Sends a response up to the marker, then holds the connection silent, so the
// client's time limit runs out at that point of the answer.
constexpr std::string_view kStall = "@STALL@";

class StallingStream : public testkit::ServerStream {
 public:
  explicit StallingStream(uintptr_t s) : s_(s) {}
  long Read(char* buf, size_t n) override {
#ifdef _WIN32
    return ::recv(static_cast<SOCKET>(s_), buf, static_cast<int>(n), 0);
#else
    return static_cast<long>(::recv(static_cast<int>(s_), buf, n, 0));
#endif
  }
  bool WriteAll(std::string_view d) override {
    size_t cut = d.find(kStall);
    d = d.substr(0, cut);
    while (!d.empty()) {
#ifdef _WIN32
      int n = ::send(static_cast<SOCKET>(s_), d.data(), static_cast<int>(d.size()), 0);
#else
      long n = static_cast<long>(::send(static_cast<int>(s_), d.data(), d.size(), MSG_NOSIGNAL));
#endif
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    if (cut != std::string_view::npos) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return true;
  }

 private:
  uintptr_t s_;
};

TEST(HttpFetchTest, TimeLimitAfterTheHeadIsAnUnreadableBody) {
  testkit::HttpServer server(
      [](const testkit::ServerRequest& r) {
        testkit::ServerResponse resp;
        resp.headers = {{"Content-Length", "100000"}};
        if (r.query == "p=corpo") {
          resp.body = kOnePage + std::string(kStall);
        } else if (r.query == "p=ausente") {
          resp.status = 404;
          resp.body = "nada" + std::string(kStall);
        } else {
          resp.headers.push_back({"X-Partial", std::string(kStall)});
        }
        return resp;
      },
      testkit::HttpServer::Options{}, [](uintptr_t s) { return std::make_unique<StallingStream>(s); }, "http");
  ASSERT_TRUE(server.Started()) << server.StartError();

  struct Case {
    std::string query, err;
  } cases[] = {
      {"corpo", "Resposta incompleta ou maior que 5 MiB."},
      {"ausente", "O buscador retornou HTTP 404."},
      {"cabecalho", "A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto."},
  };
  for (const auto& c : cases) {
    std::string out;
    base::Error err = Query({"snippets", c.query}, server.URL(), HttpFetch(std::chrono::milliseconds(700)), out);
    EXPECT_EQ(err.Text(), c.err) << c.query;
    EXPECT_EQ(out, "") << c.query;
  }
}

}  // namespace
}  // namespace vq::reader
