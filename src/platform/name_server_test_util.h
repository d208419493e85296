#pragma once

// For tests only: a name server on a loopback UDP port that answers PTR
// queries from a table of its own, or, when the table has no name for an
// address, reads the query and never answers (a silent reverse zone).

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace ombrel::platform::testing_support {

class LoopbackNameServer {
 public:
  explicit LoopbackNameServer(std::map<uint32_t, std::string> names = {})
      : names_(std::move(names)), socket_(Socket::Open(Family::kIPv4, SocketType::kDatagram)) {
    socket_.Bind(SockAddr::Loopback(Family::kIPv4, 0));
    address_ = socket_.LocalAddress().value_or(SockAddr::Loopback(Family::kIPv4, 0));
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackNameServer() {
    stop_ = true;
    thread_.join();
  }
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

  const SockAddr& address() const { return address_; }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      if (WaitReadable(socket_.fd(), 20) != 1) continue;
      unsigned char q[512];
      SockAddr from;
      const long n = socket_.RecvFrom(q, sizeof q, &from);
      if (n < 12) continue;
      ++queries_;
      // The question is "d.c.b.a.in-addr.arpa": four decimal labels.
      uint32_t address = 0;
      size_t at = 12;
      for (int i = 0; i < 4 && at < static_cast<size_t>(n); ++i) {
        const size_t len = q[at];
        const uint32_t part = static_cast<uint32_t>(
            std::stoul(std::string(reinterpret_cast<char*>(q) + at + 1, len)));
        address |= part << (8 * i);
        at += 1 + len;
      }
      const auto found = names_.find(address);
      if (found == names_.end()) continue;  // silent
      // The question comes back with one PTR answer that points at it.
      std::string a(reinterpret_cast<char*>(q), static_cast<size_t>(n));
      a[2] = static_cast<char>(a[2] | 0x80);
      a[7] = 1;
      std::string rdata;
      size_t start = 0;
      const std::string& name = found->second;
      while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        rdata += static_cast<char>(dot - start);
        rdata += name.substr(start, dot - start);
        start = dot + 1;
      }
      rdata += '\0';
      a += std::string("\xC0\x0C\x00\x0C\x00\x01\x00\x00\x00\x3C", 10);
      a += static_cast<char>(rdata.size() >> 8);
      a += static_cast<char>(rdata.size() & 255);
      a += rdata;
      socket_.SendTo(a.data(), a.size(), from);
    }
  }

  std::map<uint32_t, std::string> names_;
  Socket socket_;
  SockAddr address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace ombrel::platform::testing_support
