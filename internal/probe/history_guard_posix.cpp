/*
 * Implements the guard's socket calls on POSIX sockets and maps native failures to the values the
 * serving loops test for. The listener and the accepted sockets are opened close-on-exec, so a
 * program started by exec does not inherit them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.hpp"
#include "internal/probe/history_guard.hpp"

namespace vq::probe::guardnet {

base::Result<Socket> ListenLoopback(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::LastErrnoError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is taken before the socket is closed, because close may overwrite errno.
    base::Error err = base::LastErrnoError("listen");
    ::close(s);
    return base::Fail(err);
  }
  port = ntohs(addr.sin_port);
  return Socket{s};
}

int WaitReadable(Socket s, std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A wait cut short by a signal counts as not ready, so the caller goes round its loop and tests
  // stop flag and deadline again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

Socket Accept(Socket listener) {
  int s = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : Socket{s};
}

long Recv(Socket s, char* buf, size_t n) { return static_cast<long>(::recv(static_cast<int>(s), buf, n, 0)); }

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ShutdownSend(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void Close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace vq::probe::guardnet
