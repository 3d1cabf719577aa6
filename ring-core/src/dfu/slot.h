// DfuSlot: the guard through which one RingClient runs at most one firmware update at a time
// and keeps its other device commands out while it runs.
//
//   std::shared_ptr<DfuSlot> slot = DfuSlot::create();        // one per RingClient object
//   auto lease = slot->try_acquire();                          // or "DFU already in progress"
//   ... the update watches lease->cancel_receiver() ...
//   lease->release();                                          // or drop the lease
//   DfuReport report = lease->release_reporting();  // or: free it, but keep close waiting
//   ... hand the update's outcome to its caller, then drop `report` ...
//
//   slot->is_busy();                  // other commands refuse with "DFU in progress" meanwhile
//   slot->cancel_active();            // JavaScript thread: raises the running update's cancel
//   co_await slot->cancel_and_wait_idle();   // close: cancel, then wait until the slot is free
//
// The slot lock is a plain mutex held for a few statements, never across a wait. Releasing wakes
// every task in `cancel_and_wait_idle`, after the lock is released. A hold released with
// `release_reporting` frees the slot at once (for other commands and a new update) but keeps
// `cancel_and_wait_idle` waiting until its report is dropped, so that `close` ends after the
// update's outcome is on its way to the update's caller. A waiter registers for the
// release notification while it still holds the lock, so a release that comes between its look
// at the busy flag and its wait is never missed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ring-core/src/async/watch.h"
#include "ring-core/src/util/result.h"

namespace ring {

class DfuSlot;

// An update whose hold was released but whose outcome has not been handed on yet
// (DfuLease::release_reporting): `cancel_and_wait_idle` waits until it is dropped. Empty when
// made from a lease that held nothing.
class DfuReport {
 public:
  DfuReport() = default;
  DfuReport(DfuReport&& other) noexcept = default;
  DfuReport& operator=(DfuReport&& other) noexcept;
  DfuReport(const DfuReport&) = delete;
  DfuReport& operator=(const DfuReport&) = delete;
  ~DfuReport() { done(); }

  // The outcome is handed on: wakes the waiters (nothing when it was done already).
  void done();
  bool pending() const noexcept { return slot_ != nullptr; }

 private:
  friend class DfuLease;
  explicit DfuReport(std::shared_ptr<DfuSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<DfuSlot> slot_;
};

// One hold of a DfuSlot: the running update's cancel receiver. Releases the slot when it is
// destroyed (or on `release`), so an update that is dropped half-way frees the slot. A lease
// only ever releases its own hold: once the slot was released and taken again, an old lease
// leaves the new hold alone.
class DfuLease {
 public:
  DfuLease() = default;
  DfuLease(DfuLease&& other) noexcept = default;
  DfuLease& operator=(DfuLease&& other) noexcept;
  DfuLease(const DfuLease&) = delete;
  DfuLease& operator=(const DfuLease&) = delete;
  ~DfuLease() { release(); }

  // Turns true when the update is cancelled; closed once the slot is released.
  async::WatchReceiver<bool>& cancel_receiver() { return cancel_; }
  // Releases this hold now (nothing when it was released already).
  void release();
  // Releases this hold now as `release` does, but `cancel_and_wait_idle` goes on waiting until
  // the returned report is dropped. An empty report when this lease holds nothing (any more).
  DfuReport release_reporting();
  // True until `release` (or until the lease was moved from).
  bool holds() const noexcept { return slot_ != nullptr; }

 private:
  friend class DfuSlot;
  DfuLease(std::shared_ptr<DfuSlot> slot, async::WatchReceiver<bool> cancel, std::uint64_t hold)
      : slot_(std::move(slot)), cancel_(std::move(cancel)), hold_(hold) {}

  std::shared_ptr<DfuSlot> slot_;
  async::WatchReceiver<bool> cancel_;
  std::uint64_t hold_ = 0;
};

class DfuSlot : public std::enable_shared_from_this<DfuSlot> {
 public:
  static constexpr const char* kAlreadyInProgress = "DFU already in progress";

  static std::shared_ptr<DfuSlot> create();
  DfuSlot(const DfuSlot&) = delete;
  DfuSlot& operator=(const DfuSlot&) = delete;

  // Takes the slot with a fresh cancel channel (value false), or fails "DFU already in progress".
  Result<DfuLease, std::string> try_acquire();
  bool is_busy() const;
  // Sets the running update's cancel value to true, when one runs and still watches it.
  void cancel_active();
  // Cancels the running update and waits until the slot is released and every report of a
  // released update is dropped; at once when it is idle. Cancellable: a cancelled caller stops
  // waiting (and throws, as every cancelled wait does).
  asio::awaitable<void> cancel_and_wait_idle();
  // Frees the slot (closing the cancel channel) and wakes every waiter.
  void release();

 private:
  friend class DfuLease;
  friend class DfuReport;
  DfuSlot();

  class Lock;
  // Releases hold `hold` when it is still the current one; any hold when `hold` is empty. With
  // `reporting`, one report is counted as pending; answers whether the hold was released.
  bool release_if(std::optional<std::uint64_t> hold, bool reporting = false);
  void report_done();
  void cancel_locked();

  mutable std::mutex mu_;
  mutable bool poisoned_ = false;  // a thread failed while holding mu_
  // Guarded by mu_.
  async::WatchSender<bool> cancel_tx_;
  bool busy_ = false;
  std::uint64_t hold_ = 0;  // counts acquisitions; names the current hold
  std::uint64_t reports_ = 0;  // reports of released updates not yet dropped
  // Release notification: bumped after every release (its own lock, taken after mu_ when both are).
  async::WatchSender<std::uint64_t> released_;
};

}  // namespace ring
