/*
 * Serves a test's handler over real loopback sockets. The constructor binds the listener and
 * starts AcceptLoop on its own thread; that loop hands accepted connections to worker threads,
 * where Serve parses one request through Reader, calls the handler and writes the answer. Requests
 * and answers pass through ServerStream, so a TLS factory can take the place of PlainStream
 * without touching the parsing. The atomics stop_, active_ and requests_ link the threads, while
 * mu_ guards workers_. Stop has to end the acceptor before it joins the workers, or new ones could
 * still appear.
 */
#include "internal/testkit/httpserver.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstring>

#include "internal/base/strings.hpp"

namespace vq::testkit {

namespace {

#ifdef _WIN32
using sock_t = SOCKET;
constexpr uintptr_t kNoSocket = static_cast<uintptr_t>(INVALID_SOCKET);
void CloseSocket(uintptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }
bool NetInit() {
  // The static initialiser runs once per process, even when several servers start at the same
  // time, and its result is kept for later calls.
  static bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}
#else
using sock_t = int;
constexpr uintptr_t kNoSocket = static_cast<uintptr_t>(-1);
void CloseSocket(uintptr_t s) { ::close(static_cast<int>(s)); }
bool NetInit() { return true; }
#endif

// Windows takes the timeout as a DWORD in milliseconds, POSIX as a timeval: 15000 ms becomes 15 s
// and 0 us, 200 ms becomes 0 s and 200000 us.
void SetTimeouts(uintptr_t s, std::chrono::milliseconds t) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(t.count());
  setsockopt(static_cast<sock_t>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(static_cast<sock_t>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(static_cast<sock_t>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(static_cast<sock_t>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

class PlainStream : public ServerStream {
 public:
  explicit PlainStream(uintptr_t s) : s_(static_cast<sock_t>(s)) {}
  long Read(char* buf, size_t n) override {
    return static_cast<long>(::recv(s_, buf, static_cast<int>(n), 0));
  }
  bool WriteAll(std::string_view d) override {
    // send may take just part of the data, so the rest is offered again until nothing is left.
    while (!d.empty()) {
#ifdef _WIN32
      int n = ::send(s_, d.data(), static_cast<int>(d.size()), 0);
#else
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by default
      // end the whole test program.
      ssize_t n = ::send(s_, d.data(), d.size(), MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  sock_t s_;
};

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Buffered reading of one connection.
class Reader {
 public:
  explicit Reader(ServerStream& s) : s_(s) {}
  // Up to and including "\r\n\r\n"; false on end, error or more than `limit`.
  bool Head(std::string* out, size_t limit) {
    for (;;) {
      size_t p = buf_.find("\r\n\r\n");
      // What follows the blank line stays in buf_: a read often brings the start of the body along
      // with the head, and Exactly or Line must find it there.
      if (p != std::string::npos) {
        *out = buf_.substr(0, p + 4);
        buf_.erase(0, p + 4);
        return true;
      }
      if (buf_.size() > limit || !Fill()) return false;
    }
  }
  bool Line(std::string* out) {
    for (;;) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        *out = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return true;
      }
      if (buf_.size() > 4096 || !Fill()) return false;
    }
  }
  // Appends to `out` rather than replacing it, which lets Serve gather the chunks of a body in one
  // string.
  bool Exactly(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool Fill() {
    char tmp[16384];
    long n = s_.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  ServerStream& s_;
  std::string buf_;
};

// 64 MiB, or 67108864 bytes.
constexpr size_t kMaxBody = 64u << 20;

// Ends our side and reads what the client still sends for a moment, so that
// closing with unread input does not reset the connection before the client
// has read the response.
void Linger(uintptr_t s) {
#ifdef _WIN32
  ::shutdown(static_cast<sock_t>(s), SD_SEND);
#else
  ::shutdown(static_cast<sock_t>(s), SHUT_WR);
#endif
  SetTimeouts(s, std::chrono::milliseconds(200));
  char tmp[4096];
  // Bounded so that a client that keeps sending cannot hold the worker for ever: at most 64 reads
  // of 4096 bytes, 262144 in all.
  for (int i = 0; i < 64; ++i) {
    if (::recv(static_cast<sock_t>(s), tmp, sizeof tmp, 0) <= 0) break;
  }
}

}  // namespace

// When a name occurs more than once, the first value is returned.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return "";
}

HttpServer::HttpServer(HttpHandler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(HttpHandler handler, Options opts)
    : HttpServer(std::move(handler), opts,
                 [](uintptr_t s) -> std::unique_ptr<ServerStream> { return std::make_unique<PlainStream>(s); },
                 "http") {}

// The other constructors end up here. A failure throws nothing: it sets start_error_ and leaves
// port_ at 0, which is what Started tests. The thread starts last, once the listener and port_ are
// ready for it.
HttpServer::HttpServer(HttpHandler handler, Options opts, StreamFactory streams, std::string scheme)
    : handler_(std::move(handler)), opts_(opts), streams_(std::move(streams)), scheme_(std::move(scheme)),
      listener_(kNoSocket) {
  if (!NetInit()) {
    start_error_ = "WSAStartup failed";
    return;
  }
  sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (static_cast<uintptr_t>(s) == kNoSocket) {
    start_error_ = "socket failed";
    return;
  }
  listener_ = static_cast<uintptr_t>(s);
#ifndef _WIN32
  // Lets a fixed port be bound again while old connections to it linger in TIME_WAIT. On Windows
  // the same option would allow a port already in use to be taken, so it is not set there.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(opts_.port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    start_error_ = "bind/listen on 127.0.0.1:" + std::to_string(opts_.port) + " failed";
    CloseSocket(listener_);
    listener_ = kNoSocket;
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 the system picks one at bind, and only getsockname tells which.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::URL() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

// May be called again, as the destructor does after an explicit Stop: by then the acceptor is no
// longer joinable and workers_ is empty. Joining the acceptor first also makes it fine to read
// listener_ here, which that thread changes.
void HttpServer::Stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ != kNoSocket) {
    CloseSocket(listener_);
    listener_ = kNoSocket;
  }
  ReapWorkers(true);
}

// Joins the finished workers, or with `all` every one, waiting for those still running. Records
// are moved out under mu_ and joined after it is released, so the lock is not held during a wait.
void HttpServer::ReapWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void HttpServer::AcceptLoop() {
  size_t accepted = 0;
  while (!stop_ && accepted < opts_.max_requests) {
    ReapWorkers(false);
    // At the worker limit nothing is accepted; new clients wait in the listen backlog until a slot
    // is free.
    if (active_.load() >= opts_.max_workers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // select may change both the set and the timeout, so they are built anew on each pass. The 50
    // ms limit is how soon an idle loop notices stop_.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(static_cast<sock_t>(listener_), &rd);
    timeval tv{0, 50 * 1000};
    int r = ::select(static_cast<int>(listener_ + 1), &rd, nullptr, nullptr, &tv);
    if (r <= 0) continue;
    sock_t c = ::accept(static_cast<sock_t>(listener_), nullptr, nullptr);
    if (static_cast<uintptr_t>(c) == kNoSocket) continue;
    // Counts connections, whether or not a full request arrives on them; requests_ counts the
    // requests read.
    ++accepted;
    SetTimeouts(static_cast<uintptr_t>(c), opts_.io_timeout);
    // Shared by the thread and its record, because the record moves when workers_ grows or is
    // reaped while the thread still holds the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Raised here rather than in the thread, so the next pass already sees the slot as taken.
    ++active_;
    std::lock_guard<std::mutex> lk(mu_);
    workers_.push_back(Worker{std::thread([this, c, done] {
                                // An exception leaving a thread function would end the program, so
                                // it stops here and the socket is still closed below.
                                try {
                                  Serve(static_cast<uintptr_t>(c));
                                } catch (...) {
                                }
                                Linger(static_cast<uintptr_t>(c));
                                CloseSocket(static_cast<uintptr_t>(c));
                                // The slot is freed after the socket is closed. The done flag
                                // comes last, so joining a worker marked done hardly waits.
                                --active_;
                                *done = true;
                              }),
                              done});
  }
  // Later clients are refused rather than left waiting in the backlog.
  CloseSocket(listener_);
  listener_ = kNoSocket;
}

// One request per connection.
void HttpServer::Serve(uintptr_t sock) {
  // The stream is destroyed when Serve returns, before the worker lingers on and closes the raw
  // socket, so a stream can still send closing data of its own.
  std::unique_ptr<ServerStream> stream = streams_(sock);
  if (!stream) return;
  Reader in(*stream);
  std::string head;
  if (!in.Head(&head, 64 * 1024)) return;

  ServerRequest req;
  auto lines = base::Split(head.substr(0, head.size() - 4), "\r\n");
  if (lines.empty()) return;
  auto parts = base::Split(lines[0], " ");
  // The request line must have exactly three parts, as in "GET /a?b=1 HTTP/1.1".
  if (parts.size() != 3) {
    stream->WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  req.method = parts[0];
  req.target = parts[1];
  size_t q = req.target.find('?');
  // "/a?b=1" gives path "/a" and query "b=1". Without a '?', q is npos and the path is the whole
  // target.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    req.headers.emplace_back(lines[i].substr(0, c), std::string(base::TrimSpace(lines[i].substr(c + 1))));
  }
  // Such a client holds its body back until it sees this interim answer, so it must go out before
  // the body is read.
  if (base::EqualFoldAscii(req.Header("Expect"), "100-continue")) {
    if (!stream->WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  // Chunked coding is looked at first, so a Content-Length sent beside it is ignored.
  if (base::ContainsFold(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string sz;
      if (!in.Line(&sz)) return;
      // The size is hexadecimal, and parsing stops at the first other character: "1a;x=y" gives
      // 26.
      size_t n = std::strtoull(sz.c_str(), nullptr, 16);
      if (n == 0) {
        // Trailer lines after the last chunk are read and dropped, up to the blank line that ends
        // them.
        std::string trailer;
        while (in.Line(&trailer) && !trailer.empty()) {
        }
        break;
      }
      if (req.body.size() + n > kMaxBody || !in.Exactly(n, &req.body)) return;
      // The line break after a chunk's data is not part of its size and has to be consumed before
      // the next size line.
      std::string crlf;
      if (!in.Line(&crlf)) return;
    }
  } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    size_t n = std::strtoull(cl.c_str(), nullptr, 10);
    if (n > kMaxBody || !in.Exactly(n, &req.body)) return;
  }
  // Counted before the handler runs, so a handler that asks for Requests() finds its own request
  // included.
  ++requests_;

  ServerResponse resp;
  try {
    resp = handler_(req);
  } catch (...) {
    resp = ServerResponse{500, {}, "handler threw"};
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    // A length set by the handler is sent as it stands, even if it differs from the body.
    if (base::EqualFoldAscii(k, "Content-Length")) has_length = true;
    out += k + ": " + v + "\r\n";
  }
  // The full size is announced even when stall_after cuts the body: with 10 bytes and a stall
  // after 4, the client reads 4 and waits for 6 more. HEAD also gets this length, but no body.
  if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (req.method != "HEAD") out += resp.stall_after ? resp.body.substr(0, *resp.stall_after) : resp.body;
  stream->WriteAll(out);
  while (resp.stall_after && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace vq::testkit
