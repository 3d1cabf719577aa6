#include "ring-core/src/dfu/slot.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <asio/use_awaitable.hpp>

namespace ring {

namespace {

[[noreturn]] void poisoned() {
  std::fprintf(stderr, "DFU slot mutex poisoned\n");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// The slot lock. A thread that fails while holding it leaves the slot poisoned: the next thread
// to take the lock stops the program.
class DfuSlot::Lock {
 public:
  explicit Lock(const DfuSlot& slot) : slot_(slot), lock_(slot.mu_) {
    if (slot_.poisoned_) poisoned();
  }
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) slot_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  const DfuSlot& slot_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_ = std::uncaught_exceptions();
};

DfuLease& DfuLease::operator=(DfuLease&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    cancel_ = std::move(other.cancel_);
    hold_ = other.hold_;
  }
  return *this;
}

void DfuLease::release() {
  if (auto slot = std::move(slot_)) slot->release_if(hold_);
}

DfuReport DfuLease::release_reporting() {
  auto slot = std::move(slot_);
  if (!slot || !slot->release_if(hold_, true)) return DfuReport{};
  return DfuReport(std::move(slot));
}

DfuReport& DfuReport::operator=(DfuReport&& other) noexcept {
  if (this != &other) {
    done();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void DfuReport::done() {
  if (auto slot = std::move(slot_)) slot->report_done();
}

DfuSlot::DfuSlot() : released_(async::watch<std::uint64_t>(0).first) {}

std::shared_ptr<DfuSlot> DfuSlot::create() { return std::shared_ptr<DfuSlot>(new DfuSlot()); }

Result<DfuLease, std::string> DfuSlot::try_acquire() {
  // The channel is made before the lock is taken: nothing under the lock allocates.
  auto [tx, rx] = async::watch<bool>(false);
  async::WatchSender<bool> earlier;
  std::uint64_t hold;
  {
    Lock lock(*this);
    if (busy_) return Err(std::string(kAlreadyInProgress));
    busy_ = true;
    hold = ++hold_;
    earlier = std::exchange(cancel_tx_, std::move(tx));
  }
  return DfuLease(shared_from_this(), std::move(rx), hold);
}

bool DfuSlot::is_busy() const {
  Lock lock(*this);
  return busy_;
}

void DfuSlot::cancel_locked() {
  if (cancel_tx_ && cancel_tx_.receiver_count() > 0) cancel_tx_.send(true);
}

void DfuSlot::cancel_active() {
  Lock lock(*this);
  cancel_locked();
}

asio::awaitable<void> DfuSlot::cancel_and_wait_idle() {
  const std::shared_ptr<DfuSlot> self = shared_from_this();
  for (;;) {
    async::WatchReceiver<std::uint64_t> released;
    {
      Lock lock(*this);
      cancel_locked();
      // Registered before the lock is let go: a release from here on wakes this wait.
      if (busy_ || reports_ > 0) released = released_.subscribe();
    }
    if (!released.valid()) co_return;
    co_await released.async_changed(asio::use_awaitable);
  }
}

void DfuSlot::release() { release_if(std::nullopt); }

bool DfuSlot::release_if(std::optional<std::uint64_t> hold, bool reporting) {
  async::WatchSender<bool> dropped;
  {
    Lock lock(*this);
    if (hold && (!busy_ || hold_ != *hold)) return false;
    busy_ = false;
    if (reporting) ++reports_;
    dropped = std::move(cancel_tx_);
  }
  dropped.close();  // the update's receivers see the channel closed
  released_.modify([](std::uint64_t& n) { ++n; });  // after unlocking: wakes every waiter
  return true;
}

void DfuSlot::report_done() {
  {
    Lock lock(*this);
    --reports_;
  }
  released_.modify([](std::uint64_t& n) { ++n; });
}

}  // namespace ring
