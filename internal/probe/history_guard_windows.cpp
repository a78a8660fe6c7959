/*
 * Implements the guard's socket calls on Winsock, converting between the native SOCKET and the
 * integer type the guard uses. Opening the listener also starts Winsock, so ListenLoopback has to
 * succeed before the other calls are of use.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/probe/history_guard.hpp"

namespace vq::probe::guardnet {

namespace {
bool Started() {
  // The static is initialised once, even when threads race here, and its result is kept: a failed
  // start is not tried again.
  static bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }
}  // namespace

base::Result<Socket> ListenLoopback(uint16_t& port) {
  if (!Started()) return base::Fail(base::win::WinError("WSAStartup", static_cast<DWORD>(WSAGetLastError())));
  // owned closes the socket on the error returns below; Release at the end passes that duty to the
  // caller. The flag keeps child processes from inheriting the handle.
  base::win::UniqueSocket owned(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  SOCKET s = owned.Get();
  if (!owned) return base::Fail(base::win::WinError("WSASocketW", static_cast<DWORD>(WSAGetLastError())));
  // No other socket may take the port over while we listen.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::win::WinError("listen", static_cast<DWORD>(WSAGetLastError())));
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(owned.Release());
}

int WaitReadable(Socket s, std::chrono::milliseconds wait) {
  WSAPOLLFD p{};
  p.fd = S(s);
  p.events = POLLRDNORM;
  int r = WSAPoll(&p, 1, static_cast<INT>(wait.count()));
  if (r == SOCKET_ERROR) return -1;
  // Ready also covers a hang-up or an error on the socket; the accept or recv that follows reports
  // it.
  return r > 0 ? 1 : 0;
}

Socket Accept(Socket listener) {
  SOCKET s = accept(S(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

long Recv(Socket s, char* buf, size_t n) { return recv(S(s), buf, static_cast<int>(n), 0); }

// send may take only part of the data, so the view is shortened by what went out until nothing is
// left.
bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    int n = send(S(s), data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ShutdownSend(Socket s) { shutdown(S(s), SD_SEND); }

void Close(Socket s) { closesocket(S(s)); }

}  // namespace vq::probe::guardnet
