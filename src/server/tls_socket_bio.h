#pragma once

#include "platform/socket.h"

struct ssl_st;

namespace ombrel::server {

// Connects an OpenSSL connection to a socket through calls that never block
// and never raise SIGPIPE; the caller does every wait itself. *fd is read on
// each call and must outlive the connection. False when no BIO could be made.
bool AttachSocketBio(ssl_st* ssl, const platform::NativeSocket* fd);

}  // namespace ombrel::server
