// A loopback HTTP/1.1 server for tests: listens on 127.0.0.1 (an ephemeral
// port unless one is given), runs a handler per request on a small bounded set
// of worker threads (so handlers may run concurrently: guard shared state),
// answers with "Connection: close" and stops on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/http.hpp"

namespace vq::testkit {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  base::HttpHeaders headers;
  std::string body;    // after Content-Length or chunked decoding
  // Case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  base::HttpHeaders headers;  // Content-Length is added unless present
  std::string body;
  // When set, only this many bytes of the body are sent; the connection then
  // stays open and silent until the server stops (a stalled transfer).
  std::optional<size_t> stall_after = std::nullopt;
};

using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;

// A connection as the server sees it (plain TCP or TLS on top of it).
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Bytes read (0: end, <0: error or timeout).
  virtual long Read(char* buf, size_t n) = 0;
  virtual bool WriteAll(std::string_view data) = 0;
};
// Wraps an accepted socket (its native handle); nullptr refuses the connection.
using StreamFactory = std::function<std::unique_ptr<ServerStream>(uintptr_t socket)>;

class HttpServer {
 public:
  struct Options {
    uint16_t port = 0;                        // 0: ephemeral
    size_t max_workers = 8;                   // connections served at once
    size_t max_requests = 10000;              // the server stops accepting after this many
    std::chrono::milliseconds io_timeout{15000};  // per read or write
  };

  explicit HttpServer(HttpHandler handler);
  HttpServer(HttpHandler handler, Options opts);
  HttpServer(HttpHandler handler, Options opts, StreamFactory streams, std::string scheme);
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Started() const { return port_ != 0; }
  const std::string& StartError() const { return start_error_; }
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for a TLS server), no trailing slash.
  std::string URL() const;
  size_t Requests() const { return requests_.load(); }
  // Stops accepting and waits for the running handlers.
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void AcceptLoop();
  void Serve(uintptr_t sock);
  void ReapWorkers(bool all);

  HttpHandler handler_;
  Options opts_;
  StreamFactory streams_;
  std::string scheme_;
  uintptr_t listener_;
  uint16_t port_ = 0;
  std::string start_error_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_{0};
  std::atomic<size_t> active_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace vq::testkit
