#include "server/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/agent_log.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "server/tls_socket_bio.h"

namespace ombrel::server {
namespace {

using base::AgentLogPrintf;

std::mutex g_files_mutex;
TlsFiles g_files;  // guarded by g_files_mutex; empty paths mean the defaults

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

void PrintErrorQueue() {
  ERR_print_errors_fp(stderr);
}

// The whole file, or nothing when it cannot be read or is larger than any
// certificate chain or key has reason to be.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxTlsFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key file must fail, not ask on the terminal for a pass phrase.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

bool LoadCertificateChain(SSL_CTX* ctx, const std::string& path) {
  const auto text = ReadSmallFile(path);
  if (!text) return false;
  BioPtr bio = MemoryBio(*text);
  if (!bio) return false;
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return false;
    }
  }
  // The loop ends on the "no more certificates" error, which is no error.
  ERR_clear_error();
  return true;
}

bool LoadPrivateKey(SSL_CTX* ctx, const std::string& path) {
  const auto text = ReadSmallFile(path);
  if (!text) return false;
  BioPtr bio = MemoryBio(*text);
  if (!bio) return false;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  return key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

// OpenSSL reaches the socket only through these calls, which never block
// and never raise SIGPIPE; the session does every wait itself.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const auto fd = *static_cast<const platform::NativeSocket*>(BIO_get_data(bio));
  const long n = platform::SendNoWait(fd, data, static_cast<size_t>(size));
  if (n < 0) {
    if (platform::IsWouldBlock(platform::LastSocketError())) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* into, int room) {
  BIO_clear_retry_flags(bio);
  const auto fd = *static_cast<const platform::NativeSocket*>(BIO_get_data(bio));
  const long n = platform::RecvNoWait(fd, into, static_cast<size_t>(room));
  if (n < 0) {
    if (platform::IsWouldBlock(platform::LastSocketError())) BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO*) {
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ombrel socket");
    if (!m) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

bool AttachSocketBio(SSL* ssl, const platform::NativeSocket* fd) {
  BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  BIO_set_data(bio, const_cast<platform::NativeSocket*>(fd));
  SSL_set_bio(ssl, bio, bio);  // the connection owns the BIO now
  return true;
}

namespace {

class OpenSslConnection final : public TlsConnection {
 public:
  // Owns ssl; fd must stay open as long as this connection exists.
  OpenSslConnection(SslPtr ssl, platform::NativeSocket fd) : fd_(fd), ssl_(std::move(ssl)) {}

  bool Attach() {
    if (!AttachSocketBio(ssl_.get(), &fd_)) return false;
    SSL_set_accept_state(ssl_.get());
    return true;
  }

  Step Handshake() override {
    if (failed_) return Step::kFailed;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1) return Step::kDone;
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return Step::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Step::kWantWrite;
      default:
        PrintErrorQueue();
        failed_ = true;
        return Step::kFailed;
    }
  }

  long Read(void* into, size_t room) override {
    if (failed_) return -1;
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), into, static_cast<int>(room < INT_MAX ? room : INT_MAX));
    if (n > 0) return n;
    return Retryable(n) ? 0 : -1;
  }

  bool HasPending() override { return !failed_ && SSL_has_pending(ssl_.get()) == 1; }

  long Write(const void* data, size_t size) override {
    if (failed_) return -1;
    if (size == 0) return 0;
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), data, static_cast<int>(size < INT_MAX ? size : INT_MAX));
    if (n > 0) return n;
    return Retryable(n) ? 0 : -1;
  }

  void Shutdown() override {
    // A closing alert after a failed or unfinished handshake is an error of
    // its own; such a connection is simply dropped.
    if (failed_ || SSL_is_init_finished(ssl_.get()) != 1) return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    failed_ = true;
  }

 private:
  // Whether a result <= 0 only means "not now"; any other result ends the
  // connection for good.
  bool Retryable(int result) {
    const int e = SSL_get_error(ssl_.get(), result);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    ERR_clear_error();
    failed_ = true;
    return false;
  }

  platform::NativeSocket fd_;  // BIO data points here
  SslPtr ssl_;
  bool failed_ = false;
};

class OpenSslContext final : public TlsServerContext {
 public:
  explicit OpenSslContext(CtxPtr ctx) : ctx_(std::move(ctx)) {}

  std::unique_ptr<TlsConnection> NewConnection(platform::NativeSocket fd) override {
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl) {
      PrintErrorQueue();
      return nullptr;
    }
    auto conn = std::make_unique<OpenSslConnection>(std::move(ssl), fd);
    if (!conn->Attach()) {
      PrintErrorQueue();
      return nullptr;
    }
    return conn;
  }

 private:
  CtxPtr ctx_;
};

void InitOpenSsl() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace

TlsFiles DefaultTlsFiles() {
  const std::string dir = platform::ExecutableDir();
  return {dir + "/" + kDefaultCertificateFile, dir + "/" + kDefaultKeyFile};
}

void SetTlsFiles(const TlsFiles& files) {
  std::lock_guard lock(g_files_mutex);
  g_files = files;
}

TlsFiles CurrentTlsFiles() {
  TlsFiles files;
  {
    std::lock_guard lock(g_files_mutex);
    files = g_files;
  }
  if (files.certificate.empty() || files.key.empty()) {
    const TlsFiles defaults = DefaultTlsFiles();
    if (files.certificate.empty()) files.certificate = defaults.certificate;
    if (files.key.empty()) files.key = defaults.key;
  }
  return files;
}

std::unique_ptr<TlsServerContext> CreateTlsServerContext(const TlsFiles& files) {
  InitOpenSsl();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !SocketBioMethod()) {
    AgentLogPrintf("%s failed\n", "InitServerCTX");
    PrintErrorQueue();
    AgentLogPrintf("SSL Failed to init\n");
    return nullptr;
  }
  // Every browser that may run a test page speaks TLS 1.2; older versions
  // only widen what a peer could downgrade to. TLS 1.2 is held to forward
  // secret AEAD suites in our order, so a client that lists CBC or static
  // RSA first is not given them; TLS 1.3 has only AEAD suites to begin with.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
    AgentLogPrintf("%s failed\n", "InitServerCTX");
    PrintErrorQueue();
    AgentLogPrintf("SSL Failed to init\n");
    return nullptr;
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  AgentLogPrintf("SSL certificate file %s\n", files.certificate.c_str());
  AgentLogPrintf("SSL key file %s\n", files.key.c_str());
  // No files is how most agents start: one line says so, and OpenSSL, which
  // never saw them, has nothing to add on the console.
  for (const std::string* path : {&files.certificate, &files.key}) {
    if (std::ifstream(*path, std::ios::binary).is_open()) continue;
    AgentLogPrintf("No certificate for wss: %s cannot be read\n", path->c_str());
    AgentLogPrintf("SSL Failed to init\n");
    ERR_clear_error();
    return nullptr;
  }
  bool loaded = false;
  if (!LoadCertificateChain(ctx.get(), files.certificate)) {
    AgentLogPrintf("%s failed\n", "SSL_CTX_use_certificate");
    PrintErrorQueue();
  } else if (!LoadPrivateKey(ctx.get(), files.key)) {
    AgentLogPrintf("%s failed\n", "SSL_CTX_use_PrivateKey_ASN1");
    PrintErrorQueue();
  } else {
    loaded = true;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    AgentLogPrintf("%s failed\n", "SSL_CTX_check_private_key");
    PrintErrorQueue();
    AgentLogPrintf("SSL Failed to init\n");
    return nullptr;
  }
  if (!loaded) {
    AgentLogPrintf("SSL Failed to init\n");
    return nullptr;
  }
  AgentLogPrintf("SSL Success\n");
  return std::make_unique<OpenSslContext>(std::move(ctx));
}

std::unique_ptr<TlsServerContext> CreateTlsServerContext() {
  return CreateTlsServerContext(CurrentTlsFiles());
}

}  // namespace ombrel::server
