#pragma once

// Reverse names of route hops, found away from the event loop by a few
// threads. Every name is bounded in time, every batch is answered by its
// deadline with what was found (a name not found in time is unknown), and
// the queue is bounded in all and for each client. Clients take turns: a
// client with many names waiting holds at most one name's time over another
// client's first.

#include <asio.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/reverse_names.h"
#include "testserver/deadline.h"

namespace ombrel::testserver {

struct NamePoolLimits {
  int threads = 4;
  // Well below the 5 s a connection may sit idle, so that the answer is
  // on its way before the client or the server gives up.
  int name_timeout_ms = 1500;
  int64_t batch_wait_ms = 3000;
  size_t max_waiting = 512;
  size_t max_waiting_per_client = 128;
};

class NamePool {
 public:
  NamePool(Timekeeper& keeper, std::unique_ptr<platform::ReverseNames> names,
           NamePoolLimits limits = {});
  ~NamePool();
  NamePool(const NamePool&) = delete;
  NamePool& operator=(const NamePool&) = delete;

  // Finds the names of `addresses` (0 is no address: ""); `done` runs on the
  // loop once all are found or when the batch's wait is over, with "" for
  // each one not found. False, with `done` dropped, when the queue has no
  // room for them.
  bool Find(const std::string& client, const std::vector<uint32_t>& addresses,
            std::function<void(std::vector<std::string>)> done);
  const NamePoolLimits& limits() const { return limits_; }
  // Ends the threads; names still waiting are never looked up.
  void Stop();

 private:
  struct Batch;
  struct Item {
    std::shared_ptr<Batch> batch;
    size_t index;
    uint32_t address;
  };
  void Work();

  Timekeeper& keeper_;
  std::unique_ptr<platform::ReverseNames> names_;
  NamePoolLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::deque<Item>> queues_;
  std::deque<std::string> turns_;          // clients with names waiting, in turn
  std::map<std::string, size_t> waiting_;  // queued or being looked up, by client
  size_t waiting_total_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ombrel::testserver
