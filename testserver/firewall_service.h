#pragma once

// The firewall service: on a ticket holder's request it opens a TCP listener or
// a UDP echo on the asked port for the asked time, so the client can find out
// whether that port gets through to it; and it names the other hosts a
// firewall test may probe.

#include <asio.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testserver/service.h"

namespace ombrel::testserver {

// Which client holds which open port, the oldest first. A client at its share
// gives up its oldest port for a new one (it probes one port after another,
// so the oldest is done with); when the server is full and the client holds
// nothing, the request is refused.
class OpenPortBook {
 public:
  OpenPortBook(int max_total, int max_per_peer)
      : max_total_(static_cast<size_t>(max_total < 1 ? 1 : max_total)),
        max_per_peer_(static_cast<size_t>(max_per_peer < 1 ? 1 : max_per_peer)) {}

  struct Admission {
    bool ok = false;
    uint64_t evict = 0;  // the port to close first, 0 for none
  };
  Admission Admit(const std::string& peer) const;
  uint64_t Add(const std::string& peer);
  void Remove(uint64_t id);
  size_t total() const { return ports_.size(); }
  size_t count(const std::string& peer) const;

 private:
  size_t max_total_;
  size_t max_per_peer_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::string> ports_;  // by id, so oldest first
};

// The thread timeout the server grants: 0 asks for the default, and nothing
// beyond the server's limit is granted.
int64_t GrantedOpenTime(int64_t requested_ms, const Limits& limits);

class FirewallService final : public Service {
 public:
  FirewallService();
  ~FirewallService() override;

  bool Start(ServiceHost& host, std::string* error) override;
  void AppendConfig(std::string_view peer, std::string* out) const override;

  struct OpenPort;

 private:
  void Open(const std::shared_ptr<HttpExchange>& ex);
  void OpenSeveral(const std::shared_ptr<HttpExchange>& ex);
  // Opens one port for the peer; the outcome as a single-port answer body.
  // may_trade: a peer at its share (or a full server) gives up its oldest
  // port for the new one; otherwise the new one is refused.
  std::string OpenOne(const std::string& peer, int number, bool udp, std::optional<uint32_t> token,
                      int64_t open_ms, bool may_trade);
  // Closes the peer's open ports with this number.
  void CloseOwn(const std::string& peer, int port);
  // How many ports one client may hold open at once.
  static int ClientShare(const Limits& limits);
  // True when `peer` holds a ticket or has opened a port recently.
  bool Admitted(const std::string& peer);
  void Close(uint64_t id);
  bool OwnPort(int port) const;

  ServiceHost* host_ = nullptr;
  std::unique_ptr<OpenPortBook> book_;
  // Weak: the pending operations of a port keep it alive, and go with the
  // event loop before this service does.
  std::map<uint64_t, std::weak_ptr<OpenPort>> open_;
  // Clients that turned their ticket into open ports, until when that counts.
  std::map<std::string, int64_t, std::less<>> admitted_until_;
};

}  // namespace ombrel::testserver
