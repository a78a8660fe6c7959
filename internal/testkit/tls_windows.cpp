// See tls.hpp for why the Windows build's HTTPS test servers are the system's
// `openssl s_server` and `python3`, started through Wine.
#include <windows.h>

#include <chrono>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::testkit {

namespace {

// Wine's own exports: present only under Wine.
using UnixNameFn = char*(CDECL*)(LPCWSTR);

std::string UnixPath(const std::string& windows_path) {
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  auto fn = k32 ? reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(GetProcAddress(k32, "wine_get_unix_file_name")))
                : nullptr;
  if (!fn) return "";
  std::wstring w = base::Widen(windows_path);
  char* u = fn(w.c_str());
  if (!u) return "";
  std::string out(u);
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

// Starts a Linux program through Wine. Wine runs it detached: the returned
// process handle says nothing about it, so callers talk to it through files.
bool StartUnix(const std::vector<std::string>& args, std::string* error) {
  std::wstring app = L"Z:\\bin\\sh";
  std::wstring line = base::Widen(base::BuildWindowsCommandLine("/bin/sh", args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    *error = "CreateProcessW(/bin/sh) failed with error " + std::to_string(GetLastError());
    return false;
  }
  base::win::UniqueHandle thread(pi.hThread), process(pi.hProcess);
  return true;
}

// The shell script run in the server folder: a fresh self-signed certificate
// and a bounded s_server on an ephemeral loopback port.
constexpr const char* kScript = R"(PATH=/usr/bin:/bin
cd "$1" || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost >req.log 2>&1 || { echo FAILED >server.log; exit 1; }
timeout 300 openssl s_server -accept 127.0.0.1:0 -cert cert.pem -key key.pem -HTTP -naccept 100 \
  >server.log 2>&1 </dev/null &
echo $! >server.pid
)";

// The TLS front: the certificate as above, then a small python3 relay.
constexpr const char* kFrontScript = R"(PATH=/usr/bin:/bin
cd "$1" || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost >req.log 2>&1 || { echo FAILED >front.log; exit 1; }
timeout 300 python3 front.py "$2" "$3" >front.log 2>&1 </dev/null &
echo $! >front.pid
)";

constexpr const char* kFrontRelay = R"(import socket, ssl, sys, threading
port, target = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("cert.pem", "key.pem")
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(16)
print("LISTENING", flush=True)

def copy(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                return
            b.sendall(data)
    except OSError:
        return

def serve(conn):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except OSError:
        conn.close()
        return
    try:
        plain = socket.create_connection(("127.0.0.1", target))
    except OSError:
        tls.close()
        return
    threading.Thread(target=copy, args=(tls, plain), daemon=True).start()
    copy(plain, tls)  # the plain server closes after each answer
    tls.close()
    plain.close()

while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

}  // namespace

bool RunningUnderWine() {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
}

namespace {

// The Unix path of a test folder, when this program runs under Wine.
std::string wineFolder(const TempDir& dir, std::string* error) {
  if (!RunningUnderWine()) {
    *error = "not running under Wine";
    return "";
  }
  std::string unix_dir = UnixPath(dir.str());
  if (unix_dir.empty()) *error = "no Unix path for " + dir.str();
  return unix_dir;
}

// Stops the server whose process id the folder's `pid_file` holds.
void stopServer(const std::string& unix_dir, const std::string& pid_file) {
  if (unix_dir.empty()) return;
  std::string err;
  if (StartUnix({"-c", "kill \"$(cat \"$1/$2\")\" 2>/dev/null", "sh", unix_dir, pid_file}, &err)) {
    // The kill runs detached; give it a moment before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace

WineTlsServer::WineTlsServer(const std::map<std::string, std::string>& files) : dir_(std::make_unique<TempDir>()) {
  unix_dir_ = wineFolder(*dir_, &start_error_);
  if (unix_dir_.empty()) return;
  // With -HTTP each file is the whole response: a Content-Length lets the
  // client finish without waiting for the connection to close (Schannel under
  // Wine does not take s_server's close_notify as the end).
  for (const auto& [name, content] : files) {
    dir_->Write(name, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
  }
  dir_->Write("run.sh", kScript);
  if (!StartUnix({unix_dir_ + "/run.sh", unix_dir_}, &start_error_)) return;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::string log = dir_->Read("server.log");
    if (log.find("FAILED") != std::string::npos) {
      start_error_ = "openssl req failed: " + dir_->Read("req.log");
      return;
    }
    size_t at = log.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) {
      size_t p = at + 17;
      size_t end = log.find_first_not_of("0123456789", p);
      if (end != std::string::npos) {
        port_ = std::atoi(log.substr(p, end - p).c_str());
        if (port_ > 0) return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  start_error_ = "openssl s_server did not start: " + dir_->Read("server.log");
}

WineTlsServer::~WineTlsServer() { stopServer(unix_dir_, "server.pid"); }

WineTlsFront::WineTlsFront(uint16_t port, uint16_t target_port) : dir_(std::make_unique<TempDir>()) {
  unix_dir_ = wineFolder(*dir_, &start_error_);
  if (unix_dir_.empty()) return;
  dir_->Write("run.sh", kFrontScript);
  dir_->Write("front.py", kFrontRelay);
  if (!StartUnix({unix_dir_ + "/run.sh", unix_dir_, std::to_string(port), std::to_string(target_port)},
                 &start_error_)) {
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const std::string log = dir_->Read("front.log");
    if (log.find("LISTENING") != std::string::npos) {
      started_ = true;
      return;
    }
    if (log.find("FAILED") != std::string::npos || log.find("Error") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  start_error_ = "TLS front did not start: " + dir_->Read("front.log") + dir_->Read("req.log");
}

WineTlsFront::~WineTlsFront() { stopServer(unix_dir_, "front.pid"); }

}  // namespace vq::testkit
