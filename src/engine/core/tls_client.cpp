#include "engine/core/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/form_codec.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_socket.h"
#include "platform/socket.h"

namespace ombrel::engine {
namespace {

constexpr int kReadChunk = 16384;
// A receive wait is split so that the deadline is met within this much.
constexpr int kHandshakeStepUs = 100000;

struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::mutex g_ctx_mutex;
std::string g_trust_file;  // guarded by g_ctx_mutex
CtxPtr g_ctx;              // guarded by g_ctx_mutex; made on first use

CtxPtr MakeContext(const std::string& trust_file) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxFree());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = trust_file.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), trust_file.c_str(), nullptr);
  if (loaded != 1) {
    // Without anchors no certificate verifies: every https request fails,
    // which is the safe way to be broken.
    LogPrintf("TLS: cannot load the trust anchors\n");
    ERR_clear_error();
  }
  return ctx;
}

CtxPtr Context() {
  std::lock_guard lock(g_ctx_mutex);
  if (!g_ctx) g_ctx = MakeContext(g_trust_file);
  return g_ctx;
}

bool IsAddressLiteral(const std::string& host) {
  return platform::SockAddr::Parse(host, 0).has_value();
}

class Session final : public TlsClientSession {
 public:
  Session(EngineSocket* socket, CtxPtr ctx, SslPtr ssl, BIO* in, BIO* out)
      : socket_(socket), ctx_(std::move(ctx)), ssl_(std::move(ssl)), in_(in), out_(out) {}

  // What the handshake ends with: "" on success, else why it failed.
  std::string Handshake() {
    const int64_t deadline = EngineClock().NowMs() + kTlsHandshakeLimitMs;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_.get());
      if (!Flush()) return "connection lost";
      if (r == 1) return "";
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
        const unsigned long e = ERR_peek_last_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        return reason != nullptr ? reason : "handshake refused";
      }
      if (EngineClock().NowMs() >= deadline) return "no answer in time";
      if (Fill(kHandshakeStepUs) < 0) return "connection closed";
    }
  }

  int Send(const void* data, int length) override {
    int sent = 0;
    while (sent < length) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), static_cast<const char*>(data) + sent, length - sent);
      if (n <= 0 || !Flush()) break;
      sent += n;
    }
    return sent;
  }

  int Receive(void* buffer, int size, int wait_us) override {
    if (size <= 0) return 0;
    const int64_t deadline_us = EngineClock().NowMs() * 1000 + std::max(wait_us, 0);
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buffer, size);
      if (n > 0) return n;
      const int error = SSL_get_error(ssl_.get(), n);
      // Anything but a want for more bytes (the peer's close included)
      // ends the stream; so do bytes the session must answer but cannot.
      if (error != SSL_ERROR_WANT_READ || !Flush()) return -1;
      const int64_t left = deadline_us - EngineClock().NowMs() * 1000;
      const int got = Fill(static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
      if (got < 0) return -1;
      if (got == 0) return 0;
    }
  }

  bool Feed(std::string_view bytes) {
    return bytes.empty() || BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())) ==
                                static_cast<int>(bytes.size());
  }

 private:
  // Sends what the session has written. False when the socket failed.
  bool Flush() {
    char chunk[kReadChunk];
    for (;;) {
      const int n = BIO_read(out_, chunk, sizeof chunk);
      if (n <= 0) return true;
      if (SendAll(socket_, chunk, n) != n) return false;
    }
  }

  // Moves one receive's bytes into the session: their count, 0 on time-out,
  // -1 when the socket closed or failed.
  int Fill(int wait_us) {
    char chunk[kReadChunk];
    const int got = SocketReceive(socket_, 0, wait_us, chunk, sizeof chunk);
    if (got <= 0) return got;
    return Feed(std::string_view(chunk, static_cast<size_t>(got))) ? got : -1;
  }

  EngineSocket* socket_;
  CtxPtr ctx_;
  SslPtr ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
};

}  // namespace

void SetHttpsTrustFile(const std::string& pem_path) {
  std::lock_guard lock(g_ctx_mutex);
  g_trust_file = pem_path;
  g_ctx.reset();  // sessions keep the context they started with
}

std::unique_ptr<TlsClientSession> StartTlsClient(EngineSocket* socket, const std::string& host,
                                                 std::string_view early) {
  auto fail = [&host](const char* why) {
    LogPrintf("TLS handshake with %s failed: %s\n", base::LogSafe(host).c_str(), why);
    return nullptr;
  };
  if (socket == nullptr || host.empty()) return fail("no connection");
  CtxPtr ctx = Context();
  if (!ctx) return fail("no TLS context");
  SslPtr ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return fail("out of memory");
  }
  SSL_set_bio(ssl.get(), in, out);  // the session owns both buffers now
  // The certificate must name exactly the host asked for: an address by its
  // address entry, a name by its DNS entries (no partial wildcards).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsAddressLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("bad address");
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return fail("bad host name");
    }
  }
  SSL_set_connect_state(ssl.get());
  auto session = std::make_unique<Session>(socket, std::move(ctx), std::move(ssl), in, out);
  if (!session->Feed(early)) return fail("out of memory");
  const std::string why = session->Handshake();
  if (!why.empty()) return fail(why.c_str());
  return session;
}

}  // namespace ombrel::engine
