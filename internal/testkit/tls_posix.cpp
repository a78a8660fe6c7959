/*
 * Runs an HttpServer over TLS with certificates made at run time. MakeTestCertificates builds a
 * CA, signs a server certificate with it and writes PEM files; HttpsServer loads the server
 * certificate and key from them during construction. That yields a stream factory for the base
 * server, and the factory does the handshake on a socket and returns a TlsStream. The files must
 * therefore exist before the server is made, and a client needs the CA file to trust it.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include "internal/testkit/tls.hpp"

namespace vq::testkit {

namespace {

// Takes the oldest error off this thread's OpenSSL queue; "unknown" stays when the queue is empty.
std::string SslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context carries both certificates because values such as "hash" and "keyid:always" are
// worked out from the subject and the issuer. X509_add_ext stores a copy, so the extension is
// freed here whether or not adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate self-signed: its own subject becomes the issuer name and its
// own key signs it.
Cert MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert x(X509_new());
  if (!x) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Starting an hour in the past tolerates a small clock difference between the two ends.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vq tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = AddExt(x.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(x.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    // The authority key identifier is taken from the issuer's subject key identifier, which the CA
    // branch above adds, so the CA has to be made first.
    ok = AddExt(x.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(x.get(), iss, NID_ext_key_usage, "serverAuth") &&
         AddExt(x.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExt(x.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers everything set above; X509_sign returns the
  // signature's length, or 0 on failure.
  if (!ok || X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return x;
}

// Writes the certificate if one is given, otherwise the key, unencrypted.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* b = BIO_new_file(path.c_str(), "wb");
  if (!b) return false;
  bool ok = cert ? PEM_write_bio_X509(b, cert) == 1
                 : PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(b);
  return ok;
}

// Owns the SSL object but not the socket: SSL_set_fd does not hand over ownership, so SSL_free
// leaves the descriptor open.
class TlsStream : public ServerStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long Read(char* buf, size_t n) override {
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    // Only the peer's close_notify counts as the end of the stream (0); a connection cut without
    // it gives -1.
    return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  bool WriteAll(std::string_view d) override {
    while (!d.empty()) {
      int r = SSL_write(ssl_, d.data(), static_cast<int>(d.size()));
      if (r <= 0) return false;
      d.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  SSL* ssl_;
};

StreamFactory TlsStreams(const TestCertificates& certs, std::string* error) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    *error = SslError("SSL_CTX_new");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certs.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), certs.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = SslError("load server certificate");
    return nullptr;
  }
  // The lambda shares ownership of the context, which keeps it alive for as long as any copy of
  // the factory exists.
  return [ctx](uintptr_t sock) -> std::unique_ptr<ServerStream> {
    // A client that hangs up mid-write must not raise SIGPIPE; the signal
    // stays pending on this worker thread, which ends soon after.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, static_cast<int>(sock));
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<TlsStream>(ssl);
  };
}

}  // namespace

// The CA's private key is never written out, so nothing more can be signed by this CA after the
// return.
base::Result<TestCertificates> MakeTestCertificates(const std::string& dir, const std::string& prefix) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return base::Fail(SslError("generate key"));
  std::string ca_name = prefix + " test CA";
  Cert ca = MakeCert(ca_key.get(), ca_name.c_str(), 1, nullptr, nullptr, true);
  if (!ca) return base::Fail(SslError("make CA certificate"));
  Cert leaf = MakeCert(key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  if (!leaf) return base::Fail(SslError("make server certificate"));
  TestCertificates out;
  out.ca_file = dir + "/" + prefix + "-ca.pem";
  out.cert_file = dir + "/" + prefix + "-cert.pem";
  out.key_file = dir + "/" + prefix + "-key.pem";
  if (!WritePem(out.ca_file, ca.get(), nullptr) || !WritePem(out.cert_file, leaf.get(), nullptr) ||
      !WritePem(out.key_file, nullptr, key.get())) {
    return base::Fail("write test certificates into " + dir);
  }
  return out;
}

namespace {
struct FactoryOrError {
  StreamFactory f;
  std::string error;
};
FactoryOrError Make(const TestCertificates& certs) {
  FactoryOrError r;
  r.f = TlsStreams(certs, &r.error);
  if (!r.f) {
    // Refuses every connection; the error is visible through the test's request failing.
    r.f = [](uintptr_t) -> std::unique_ptr<ServerStream> { return nullptr; };
  }
  return r;
}
}  // namespace

HttpsServer::HttpsServer(HttpHandler handler, const TestCertificates& certs)
    : HttpsServer(std::move(handler), certs, Options{}) {}

HttpsServer::HttpsServer(HttpHandler handler, const TestCertificates& certs, Options opts)
    : HttpServer(std::move(handler), opts, Make(certs).f, "https") {}

}  // namespace vq::testkit
