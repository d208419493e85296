#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/socket.h"

namespace ombrel::server {

// Where a secure listener finds its certificate (PEM, the leaf first, then any
// intermediates) and its private key (PEM). The key is never part of the
// program: a key shipped inside a binary is public the day it ships.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// The TLS 1.2 suites the secure listeners take, most preferred first: ECDHE
// with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA certificates alike.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

inline constexpr const char* kDefaultCertificateFile = "ombrel-cert.pem";
inline constexpr const char* kDefaultKeyFile = "ombrel-key.pem";
// Certificate and key files larger than this are refused unread.
inline constexpr size_t kMaxTlsFileBytes = 1 << 20;

// The two default files beside the executable.
TlsFiles DefaultTlsFiles();
// The files the secure listeners created from now on use; an empty path keeps
// its default. Any thread may call it.
void SetTlsFiles(const TlsFiles& files);
TlsFiles CurrentTlsFiles();

// One TLS connection on an accepted, non-blocking socket. The session
// serialises every call on one connection, reads and writes included.
class TlsConnection {
 public:
  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  virtual ~TlsConnection() = default;
  // One step of the server handshake; never blocks. The caller waits for the
  // socket as the step asks and calls again until kDone or kFailed.
  virtual Step Handshake() = 0;
  // Bytes read (> 0), 0 when no whole record has arrived yet, < 0 when the
  // connection failed or the peer closed it.
  virtual long Read(void* into, size_t room) = 0;
  // Whether bytes already taken from the socket wait to be read: they are
  // read without waiting for the socket, which may never become readable.
  virtual bool HasPending() = 0;
  // Bytes written (> 0), 0 when the socket is full (call again with the rest
  // once it is writable), < 0 on failure.
  virtual long Write(const void* data, size_t size) = 0;
  // Sends the closing alert after a completed handshake; the socket itself is
  // closed by the session.
  virtual void Shutdown() = 0;
};

// The server side of TLS for one secure listener.
class TlsServerContext {
 public:
  virtual ~TlsServerContext() = default;
  // A connection on an accepted socket, its handshake not yet begun; nullptr
  // when the library cannot make one. The socket must outlive the connection.
  virtual std::unique_ptr<TlsConnection> NewConnection(platform::NativeSocket fd) = 0;
};

// Loads the certificate and key of a secure listener, logging each step.
// nullptr when set-up fails: such a listener exists but never listens.
std::unique_ptr<TlsServerContext> CreateTlsServerContext(const TlsFiles& files);
// The same with CurrentTlsFiles().
std::unique_ptr<TlsServerContext> CreateTlsServerContext();

}  // namespace ombrel::server
