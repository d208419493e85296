#pragma once
// Certificates made on the fly (a CA, a leaf it signs, an unrelated key) and a
// TLS client over the platform sockets, for the secure listener tests.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "server/tls_socket_bio.h"
#include "server/websocket_test_util.h"

namespace ombrel::server::testing_support {

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxDel {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslDel {
  void operator()(SSL* p) const { SSL_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

inline Pkey NewKey() {
  return Pkey(EVP_EC_gen("P-256"));
}

inline Pkey NewRsaKey() {
  return Pkey(EVP_RSA_gen(2048));
}

// A certificate for `name` signed by issuer_key (self-signed when issuer is
// null), valid from an hour ago for a day.
inline Cert NewCert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                    bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, ("DNS:" + name + ",IP:127.0.0.1,IP:::1").c_str());
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline bool WriteCertPem(const std::string& path, X509* cert) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  const bool ok = PEM_write_bio_X509(bio, cert) == 1;
  BIO_free(bio);
  return ok;
}

inline bool WriteKeyPem(const std::string& path, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  const bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  return ok;
}

// A CA, a leaf for the loopback name it signs, and a second CA that signed
// nothing of ours, written as PEM files into a fresh directory.
struct TestPki {
  static constexpr const char* kName = "agent.ombrel.localhost";
  std::string dir;
  Pkey ca_key, leaf_key, other_key;
  Cert ca, leaf, other_ca;
  std::string leaf_cert_path, leaf_key_path, other_key_path;

  TestPki() {
    dir = platform::MakeTempDir("ombrel-tls-");
    ca_key = NewKey();
    leaf_key = NewKey();
    other_key = NewKey();
    ca = NewCert("Ombrel test CA", ca_key.get(), nullptr, nullptr, true);
    other_ca = NewCert("Ombrel other CA", other_key.get(), nullptr, nullptr, true);
    leaf = NewCert(kName, leaf_key.get(), ca.get(), ca_key.get(), false);
    leaf_cert_path = dir + "/leaf.pem";
    leaf_key_path = dir + "/leaf-key.pem";
    other_key_path = dir + "/other-key.pem";
    EXPECT_TRUE(WriteCertPem(leaf_cert_path, leaf.get()));
    EXPECT_TRUE(WriteKeyPem(leaf_key_path, leaf_key.get()));
    EXPECT_TRUE(WriteKeyPem(other_key_path, other_key.get()));
  }
  ~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
};

// A TLS client on a non-blocking platform socket; every wait is bounded.
class TlsClient {
 public:
  // trusted: the one CA the client accepts.
  // trusted: the one CA the client accepts; max_version: the newest protocol
  // it offers (0: any). Old versions are allowed on this side, so that only
  // the server can be the one refusing them.
  // tls12_ciphers: the TLS 1.2 suites it offers, in its order (null: all).
  explicit TlsClient(X509* trusted, int max_version = 0, const char* tls12_ciphers = nullptr)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_cipher_list(ctx_.get(), tls12_ciphers ? tls12_ciphers : "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
    if (max_version) SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), trusted);
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }

  // Connects the TCP socket only.
  bool ConnectTcp(const std::string& ip, int port) {
    auto addr = platform::SockAddr::Parse(ip, static_cast<uint16_t>(port));
    if (!addr) return false;
    socket_ = platform::Socket::Open(addr->family(), platform::SocketType::kStream);
    if (!socket_.valid() || socket_.Connect(*addr) != 0) return false;
    fd_ = socket_.fd();
    return socket_.SetNonBlocking(true) == 0;
  }

  // TCP connect and TLS handshake, checking the certificate against `name`.
  bool Connect(const std::string& ip, int port, const std::string& name = TestPki::kName,
               int timeout_ms = 3000) {
    return ConnectTcp(ip, port) && ConnectTlsOnly(name, timeout_ms);
  }

  // The TLS handshake on a socket that ConnectTcp connected.
  bool ConnectTlsOnly(const std::string& name = TestPki::kName, int timeout_ms = 3000) {
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    SSL_set1_host(ssl_.get(), name.c_str());
    if (!AttachSocketBio(ssl_.get(), &fd_)) return false;
    SSL_set_connect_state(ssl_.get());
    const int64_t deadline = platform::NowMs() + timeout_ms;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_.get());
      if (r == 1) return true;
      const int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      const int64_t left = deadline - platform::NowMs();
      if (left <= 0) return false;
      if (e == SSL_ERROR_WANT_READ)
        platform::WaitReadable(socket_, static_cast<int>(left));
      else
        platform::WaitWritable(socket_, static_cast<int>(left));
    }
  }

  bool Send(const std::string& bytes, int timeout_ms = 3000) {
    const int64_t deadline = platform::NowMs() + timeout_ms;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ERR_clear_error();
      const int n =
          SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (!Retry(n, deadline)) return false;
    }
    return true;
  }

  // Exactly n bytes, or false.
  bool Read(size_t n, std::string* out, int timeout_ms = 3000) {
    const int64_t deadline = platform::NowMs() + timeout_ms;
    out->clear();
    char buf[4096];
    while (out->size() < n) {
      ERR_clear_error();
      const size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
      const int r = SSL_read(ssl_.get(), buf, static_cast<int>(want));
      if (r > 0) {
        out->append(buf, static_cast<size_t>(r));
        continue;
      }
      if (!Retry(r, deadline)) return false;
    }
    return true;
  }

  std::optional<std::pair<int, std::string>> ReadFrame(int timeout_ms = 3000) {
    std::string h, payload;
    if (!Read(2, &h, timeout_ms)) return std::nullopt;
    size_t n = static_cast<uint8_t>(h[1]) & 0x7F;
    // The agent's frames to a page stay far below the 64-bit length form.
    if (n == 126) {
      std::string ext;
      if (!Read(2, &ext, timeout_ms)) return std::nullopt;
      n = (size_t{static_cast<uint8_t>(ext[0])} << 8) | static_cast<uint8_t>(ext[1]);
    }
    if (n == 127 || !Read(n, &payload, timeout_ms)) return std::nullopt;
    return std::make_pair(static_cast<uint8_t>(h[0]) & 0x0F, payload);
  }

  // True when the server ends the connection (its TLS close, or the TCP
  // connection's end) within ms; *extra gets what came before.
  bool ClosedWithin(int timeout_ms, std::string* extra = nullptr) {
    const int64_t deadline = platform::NowMs() + timeout_ms;
    char buf[4096];
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl_.get(), buf, sizeof buf);
      if (r > 0) {
        if (extra) extra->append(buf, static_cast<size_t>(r));
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
      const int64_t left = deadline - platform::NowMs();
      if (left <= 0) return false;
      platform::WaitReadable(socket_, static_cast<int>(left));
    }
  }

  // The suite and version the handshake agreed on.
  std::string Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_.get()) : ""; }
  std::string Version() const { return ssl_ ? SSL_get_version(ssl_.get()) : ""; }

  // Raw bytes on the TCP socket, bypassing TLS.
  bool SendPlain(const std::string& bytes) {
    return socket_.Send(bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  }
  // Reads raw bytes until the peer closes; false when it stays open past the
  // timeout. *got holds what arrived.
  bool WaitPeerClosed(std::string* got, int timeout_ms) {
    const int64_t deadline = platform::NowMs() + timeout_ms;
    char buf[512];
    for (;;) {
      const int64_t left = deadline - platform::NowMs();
      if (left <= 0) return false;
      if (platform::WaitReadable(socket_, static_cast<int>(left)) != 1) continue;
      const long n = socket_.Recv(buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) {
        if (platform::IsWouldBlock(platform::LastSocketError())) continue;
        return true;  // reset
      }
      got->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool Retry(int result, int64_t deadline) {
    const int e = SSL_get_error(ssl_.get(), result);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    const int64_t left = deadline - platform::NowMs();
    if (left <= 0) return false;
    const int w = static_cast<int>(left);
    return (e == SSL_ERROR_WANT_READ ? platform::WaitReadable(socket_, w)
                                     : platform::WaitWritable(socket_, w)) >= 0;
  }

  std::unique_ptr<SSL_CTX, CtxDel> ctx_;
  platform::Socket socket_;
  platform::NativeSocket fd_ = platform::kInvalidSocket;
  std::unique_ptr<SSL, SslDel> ssl_;  // after socket_ in order: freed first
};

}  // namespace ombrel::server::testing_support
