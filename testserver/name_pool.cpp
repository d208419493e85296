#include "testserver/name_pool.h"

#include <atomic>

namespace ombrel::testserver {

struct NamePool::Batch {
  explicit Batch(Timekeeper& keeper) : deadline(keeper) {}
  // Loop only.
  std::vector<std::string> names;
  size_t remaining = 0;
  std::function<void(std::vector<std::string>)> done;
  Deadline deadline;
  // Read by the threads: an answered batch's names are not looked up.
  std::atomic<bool> answered{false};

  void Finish() {
    if (!done) return;
    answered = true;
    deadline.cancel();
    auto call = std::move(done);
    done = nullptr;
    call(std::move(names));
  }
};

NamePool::NamePool(Timekeeper& keeper, std::unique_ptr<platform::ReverseNames> names,
                   NamePoolLimits limits)
    : keeper_(keeper), names_(std::move(names)), limits_(limits) {
  for (int i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { Work(); });
}

NamePool::~NamePool() {
  Stop();
}

void NamePool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queues_.clear();
    turns_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool NamePool::Find(const std::string& client, const std::vector<uint32_t>& addresses,
                    std::function<void(std::vector<std::string>)> done) {
  auto batch = std::make_shared<Batch>(keeper_);
  batch->names.resize(addresses.size());
  batch->done = std::move(done);
  std::vector<Item> items;
  for (size_t i = 0; i < addresses.size(); ++i)
    if (addresses[i] != 0) items.push_back({batch, i, addresses[i]});
  if (items.empty()) {
    batch->Finish();
    return true;
  }
  {
    std::lock_guard lock(mu_);
    size_t& mine = waiting_[client];
    if (stopping_ || waiting_total_ + items.size() > limits_.max_waiting ||
        mine + items.size() > limits_.max_waiting_per_client) {
      if (mine == 0) waiting_.erase(client);
      return false;
    }
    mine += items.size();
    waiting_total_ += items.size();
    std::deque<Item>& queue = queues_[client];
    if (queue.empty()) turns_.push_back(client);
    for (Item& item : items) queue.push_back(std::move(item));
  }
  batch->remaining = items.size();
  batch->deadline.expires_after(std::chrono::milliseconds(limits_.batch_wait_ms));
  batch->deadline.async_wait([batch](const asio::error_code& ec) {
    if (!ec) batch->Finish();
  });
  wake_.notify_all();
  return true;
}

void NamePool::Work() {
  for (;;) {
    Item item;
    std::string client;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
      if (stopping_) return;
      client = std::move(turns_.front());
      turns_.pop_front();
      std::deque<Item>& queue = queues_[client];
      item = std::move(queue.front());
      queue.pop_front();
      if (queue.empty()) {
        queues_.erase(client);
      } else {
        turns_.push_back(client);  // its next name after every other client's
      }
    }
    std::string name;
    if (!item.batch->answered) name = names_->Find(item.address, limits_.name_timeout_ms);
    {
      std::lock_guard lock(mu_);
      --waiting_total_;
      if (--waiting_[client] == 0) waiting_.erase(client);
    }
    asio::post(keeper_.io(), [batch = std::move(item.batch), index = item.index,
                              name = std::move(name)]() mutable {
      if (!batch->done) return;
      batch->names[index] = std::move(name);
      if (--batch->remaining == 0) batch->Finish();
    });
  }
}

}  // namespace ombrel::testserver
