// The network guard of the native policy gate: a loopback HTTP responder that
// the client child gets as its proxy, so the child can read its policy layers
// but reach nothing. Every request (CONNECT too) gets 403 without a body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"

namespace vq::probe {

// The socket calls of each build (history_guard_windows.cpp, _posix.cpp).
namespace guardnet {
using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;
// A listener on 127.0.0.1 with a free port.
base::Result<Socket> ListenLoopback(uint16_t& port);
// 1 when `s` can be read (or accepted) without blocking, 0 after `wait`, -1 on error.
int WaitReadable(Socket s, std::chrono::milliseconds wait);
Socket Accept(Socket listener);
// Bytes read, 0 at the end, below 0 on error.
long Recv(Socket s, char* buf, size_t n);
bool SendAll(Socket s, std::string_view data);
void ShutdownSend(Socket s);
void Close(Socket s);
}  // namespace guardnet

class networkGuard {
 public:
  static constexpr std::chrono::milliseconds kHeaderLimit{3000};
  static constexpr std::string_view kReply =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  // Listens on 127.0.0.1:0 and serves in a background thread.
  static base::Result<std::unique_ptr<networkGuard>> Start();
  ~networkGuard();
  networkGuard(const networkGuard&) = delete;
  networkGuard& operator=(const networkGuard&) = delete;

  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }
  // Stops serving and waits for the open connections; safe to call twice.
  void close();

 private:
  networkGuard() = default;
  void acceptLoop();
  void serve(guardnet::Socket s);
  // Joins the connection threads that have ended.
  void reap();

  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  guardnet::Socket listener_ = guardnet::kNoSocket;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<worker> workers_;
  std::once_flag closed_;
};

}  // namespace vq::probe
