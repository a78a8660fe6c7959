// HTTPS servers for tests.
//
// Host build: HttpsServer is the loopback HttpServer behind OpenSSL, with a
// test CA and a server certificate for 127.0.0.1 and localhost that
// MakeTestCertificates generates at run time.
//
// Windows build: there is no OpenSSL in the mingw build, and under Wine
// Schannel does not check trust, so any TLS server will do. Wine starts a
// native Linux program when CreateProcessW is given one (detached, without a
// usable process handle or stdio), so WineTlsServer runs the system's
// `openssl` from /bin/sh: it generates a self-signed certificate and starts
// `openssl s_server -HTTP` on an ephemeral loopback port, serving the given
// files; the port is read back from its log. The server is bounded by
// `timeout` and `-naccept`, and killed on destruction. WineTlsFront puts TLS
// in front of a plain HttpServer of the test in the same way (the system's
// `python3`), for handlers that answer more than files.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::testkit {

#ifndef _WIN32

struct TestCertificates {
  std::string ca_file;    // PEM of the CA (for HttpRequest::ca_file)
  std::string cert_file;  // PEM of the server certificate
  std::string key_file;   // PEM of the server key
};

// A new CA named `ca_name` and a server certificate it signed, written into
// `dir` as <prefix>-ca.pem, <prefix>-cert.pem and <prefix>-key.pem.
base::Result<TestCertificates> MakeTestCertificates(const std::string& dir, const std::string& prefix = "test");

class HttpsServer : public HttpServer {
 public:
  HttpsServer(HttpHandler handler, const TestCertificates& certs);
  HttpsServer(HttpHandler handler, const TestCertificates& certs, Options opts);
};

#else

// True when this Windows program runs under Wine.
bool RunningUnderWine();

class WineTlsServer {
 public:
  // `files`: name -> content, served as https://127.0.0.1:PORT/<name>.
  explicit WineTlsServer(const std::map<std::string, std::string>& files);
  ~WineTlsServer();
  WineTlsServer(const WineTlsServer&) = delete;
  WineTlsServer& operator=(const WineTlsServer&) = delete;

  bool Started() const { return port_ != 0; }
  const std::string& StartError() const { return start_error_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string unix_dir_;
  int port_ = 0;
  std::string start_error_;
};

// TLS on 127.0.0.1:`port` (a self-signed certificate), each connection passed
// through to the plain server on 127.0.0.1:`target_port`: the test build's
// built-in endpoints, whose port is fixed, served by a handler of the test.
class WineTlsFront {
 public:
  WineTlsFront(uint16_t port, uint16_t target_port);
  ~WineTlsFront();
  WineTlsFront(const WineTlsFront&) = delete;
  WineTlsFront& operator=(const WineTlsFront&) = delete;

  bool Started() const { return started_; }
  const std::string& StartError() const { return start_error_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string unix_dir_;
  bool started_ = false;
  std::string start_error_;
};

#endif

}  // namespace vq::testkit
