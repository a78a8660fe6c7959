/*
 * Runs the GET that HttpFetch builds against loopback servers and checks the error line or printed
 * text that Query makes of each outcome. The handlers choose a response by the raw query string,
 * so the word in each case selects both the request and the answer. Plain servers cover status
 * codes, the size cap and a body shorter than declared. Two custom streams cut a response at a
 * marker, one by going silent and one by watching for the client to hang up, which puts the
 * missing bytes at an exact point of the head or body.
 */
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/select.h>
#include <sys/socket.h>
#endif

#include <atomic>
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

// The smallest page that parses to one row. The inner div would be its snippet, which the expected
// text of the "pages" mode does not print.
const std::string kOnePage =
    "<div id=\"web\"><ol><li><a href=\"https://example.com/\">Exemplo</a><div>Trecho</div></li></ol></div>";

// The program's own GET against a loopback server.
TEST(HttpFetchTest, StatusBodyCapAndRedirects) {
  testkit::HttpServer server([](const testkit::ServerRequest& r) {
    testkit::ServerResponse resp;
    std::string q = r.query;
    if (q == "p=cheio") {
      // Padded to exactly kMaxBody, the largest size still accepted. The blanks come after the
      // closing div, so the parsed row stays the same.
      resp.body = kOnePage + std::string(kMaxBody - kOnePage.size(), ' ');
    } else if (q == "p=grande") {
      // One byte more than the cap.
      resp.body = kOnePage + std::string(kMaxBody + 1 - kOnePage.size(), ' ');
    } else if (q == "p=desvio") {
      resp.status = 302;
      // The target would answer 200 with a valid row, so a followed redirect would show as a
      // success and as a second request.
      resp.headers = {{"Location", "/search?p=cheio"}};
    } else if (q == "p=enorme") {
      resp.status = 404;
      // 6 MiB is over the 5 MiB cap, yet the expected error is the 404: a body under another
      // status is not read, so the cap does not come into play.
      resp.body = std::string(6u << 20, 'x');
    } else if (q == "p=curto") {
      // Declares more bytes than are sent, so the transfer ends short after a complete 200 head.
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
      {"enorme", "O buscador retornou HTTP 404.", ""},  // the status, not the body, is the answer
  };
  for (const auto& c : cases) {
    // The counter covers the server's whole life, so each case compares the difference.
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
    // The server's scope ends before the request is made; only its address is kept, so the
    // connection itself has to fail.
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

// The handle travels as uintptr_t so that one signature fits both socket types. The result is the
// byte count, 0 when the peer closed in order, and negative on error.
long recvFrom(uintptr_t s, char* buf, size_t n) {
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(n), 0);
#else
  return static_cast<long>(::recv(static_cast<int>(s), buf, n, 0));
#endif
}

// One send may accept only part of the data, so the loop drops what was taken and goes on. False
// means that the peer is gone or the socket failed.
bool sendAll(uintptr_t s, std::string_view d) {
  while (!d.empty()) {
#ifdef _WIN32
    int n = ::send(static_cast<SOCKET>(s), d.data(), static_cast<int>(d.size()), 0);
#else
    // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and end the
    // test process.
    long n = static_cast<long>(::send(static_cast<int>(s), d.data(), d.size(), MSG_NOSIGNAL));
#endif
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends what precedes the marker, sleeps, and drops the marker and what follows it. The marker is
// found only if it lies whole within one WriteAll call.
class StallingStream : public testkit::ServerStream {
 public:
  explicit StallingStream(uintptr_t s) : s_(s) {}
  long Read(char* buf, size_t n) override { return recvFrom(s_, buf, n); }
  bool WriteAll(std::string_view d) override {
    size_t cut = d.find(kStall);
    // Without a marker, cut is npos and substr yields the whole text, so ordinary writes pass
    // through unchanged.
    if (!sendAll(s_, d.substr(0, cut))) return false;
    // 2.5 s has to stay longer than the 700 ms the test gives the client; otherwise the client
    // would see a short body instead of its own timeout.
    if (cut != std::string_view::npos) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return true;
  }

 private:
  uintptr_t s_;
};

// The same timeout gives three different errors, depending on how much of the response has arrived
// and on its status.
TEST(HttpFetchTest, TimeLimitAfterTheHeadIsAnUnreadableBody) {
  testkit::HttpServer server(
      [](const testkit::ServerRequest& r) {
        testkit::ServerResponse resp;
        // More than any case sends, so the client cannot take the body for finished.
        resp.headers = {{"Content-Length", "100000"}};
        if (r.query == "p=corpo") {
          resp.body = kOnePage + std::string(kStall);
        } else if (r.query == "p=ausente") {
          resp.status = 404;
          // The 404 is complete once the head is in, so the stall in its body must not turn into a
          // timeout error.
          resp.body = "nada" + std::string(kStall);
        } else {
          // The stall sits inside a header value, so the head never ends. HttpFetch treats that as
          // no response, not as an unreadable body.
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

// Sends a response up to the marker, then waits for the client to hang up:
// `hung_up` tells whether it did before the body could have been sent, which
// the stream then sends after 5 s.
class WaitingStream : public testkit::ServerStream {
 public:
  // The flag is shared because the stream is used on the server's thread while the test reads the
  // flag from its own.
  WaitingStream(uintptr_t s, std::shared_ptr<std::atomic<bool>> hung_up) : s_(s), hung_up_(std::move(hung_up)) {}
  long Read(char* buf, size_t n) override { return recvFrom(s_, buf, n); }
  bool WriteAll(std::string_view d) override {
    size_t cut = d.find(kStall);
    if (!sendAll(s_, d.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    // The 5 s must stay below the client's 14 s limit. A client that waits for the body then
    // receives it in full and leaves the flag false, instead of hanging up on its own timeout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // Both the set and the timeout are rebuilt on each pass, because select may change them.
      fd_set readable;
      FD_ZERO(&readable);
#ifdef _WIN32
      FD_SET(static_cast<SOCKET>(s_), &readable);
#else
      FD_SET(static_cast<int>(s_), &readable);
#endif
      timeval tv{0, 100000};
      if (::select(static_cast<int>(s_) + 1, &readable, nullptr, nullptr, &tv) > 0) {
        char c;
        // A closed connection also counts as readable, and only the read tells the two apart: 0 or
        // less is the hang-up, while a real byte is dropped and the wait goes on.
        if (Read(&c, 1) <= 0) {
          *hung_up_ = true;
          return false;
        }
      }
    }
    return sendAll(s_, d.substr(cut + kStall.size()));
  }

 private:
  uintptr_t s_;
  std::shared_ptr<std::atomic<bool>> hung_up_;
};

// A 500 whose body does not come is answered by its status alone: the
// client hangs up once the head is in, well within its own 14 s limit.
TEST(HttpFetchTest, StatusIsTheAnswerWithoutWaitingForTheBody) {
  auto hung_up = std::make_shared<std::atomic<bool>>(false);
  testkit::HttpServer server(
      [](const testkit::ServerRequest&) {
        testkit::ServerResponse resp;
        resp.status = 500;
        resp.headers = {{"Content-Length", "100000"}};
        // 4 bytes of "erro" and 99996 of filler make up the declared 100000, so a client that did
        // wait would get a complete body.
        resp.body = "erro" + std::string(kStall) + std::string(100000 - 4, 'x');
        return resp;
      },
      testkit::HttpServer::Options{},
      [hung_up](uintptr_t s) { return std::make_unique<WaitingStream>(s, hung_up); }, "http");
  ASSERT_TRUE(server.Started()) << server.StartError();
  std::string out;
  base::Error err = Query({"pages", "falha"}, server.URL(), HttpFetch(), out);
  EXPECT_EQ(err.Text(), "O buscador retornou HTTP 500.");
  EXPECT_EQ(out, "");
  // The server notices the hang-up on its own thread.
  for (int i = 0; i < 300 && !*hung_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above polls for up to 300 x 20 ms = 6 s, longer than the stream's 5 s wait, so a flag
  // still false here means that no hang-up was seen.
  EXPECT_TRUE(*hung_up) << "the client waited for the body";
}

}  // namespace
}  // namespace vq::reader
