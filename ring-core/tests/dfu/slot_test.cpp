// DfuSlot on a single-threaded io_context: sequences of operations on two slots, each step
// followed by running whatever became ready, with the state checked along the way.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/dfu/slot.h"
#include "ring-core/tests/support/async_test.h"

namespace ring {
namespace {

// Ops are either actions on a slot, lease, report or waiter, or checks that only read state. An
// action on an id that was never created throws from lease() or from map at(), and gtest reports
// that as a failure of the sequence.
enum class Op {
  Acquire,          // lease `id` from slot `slot`; must succeed
  AcquireRefused,   // must fail with "DFU already in progress"
  DropLease,        // destroy lease `id`
  LeaseRelease,     // lease `id`.release() (the lease object stays)
  ReleaseReporting,   // report `id` = lease `id`.release_reporting()
  EmptyReport,      // expect report `id` empty
  DropReport,       // destroy report `id`
  SlotRelease,      // slot->release()
  ReleaseAndAcquire,  // slot->release() and a new lease `id` at once, before waiters run
  CancelActive,     // slot->cancel_active()
  StartWait,        // waiter `id` runs slot->cancel_and_wait_idle()
  AbortWait,        // cancels waiter `id`
  Busy,             // expect slot busy
  Idle,             // expect slot idle
  Cancelled,        // expect lease `id` to see true
  NotCancelled,     // expect lease `id` to see false, unchanged and open
  ChannelClosed,    // expect lease `id`'s channel closed
  Waiting,          // expect waiter `id` still waiting
  WaitDone,         // expect waiter `id` finished normally
  WaitAborted,      // expect waiter `id` ended by its cancellation
};

// The defaults let steps be written as {Op}, {Op, id} or {Op, id, slot}. `id` indexes the lease,
// report and waiter maps separately, so lease 2 and waiter 2 are unrelated, and `slot` is 0 unless
// given.
struct Step {
  Op op;
  int id = 0;
  int slot = 0;
};

// `name` becomes the gtest parameter name through sequence_name, so it must stay unique after
// non-alphanumeric characters turn into underscores.
struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

// Owns the io_context, both slots and every lease, report and waiter a sequence creates, so each
// of them lives for the whole sequence unless a Drop, Release or Abort step ends it earlier.
class SlotHarness {
 public:
  // Performs one step, then drains the context. The ASSERT macros only return from this function,
  // which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE to stop the sequence at the first
  // fatal failure.
  void run(const Step& s, std::size_t at) {
    SCOPED_TRACE("step " + std::to_string(at));
    DfuSlot& slot = *slots_[s.slot];
    switch (s.op) {
      case Op::Acquire: {
        auto lease = slot.try_acquire();
        ASSERT_TRUE(lease.ok()) << lease.error();
        // emplace destroys any lease already stored under this id before storing the new one, so
        // reusing an id drops the old lease first.
        leases_[s.id].emplace(std::move(lease).value());
        break;
      }
      case Op::AcquireRefused: {
        auto lease = slot.try_acquire();
        ASSERT_FALSE(lease.ok());
        EXPECT_EQ(lease.error(), "DFU already in progress");
        break;
      }
      // Erasing destroys the lease; the dropped-lease sequences expect that destruction alone to
      // free the slot and wake waiters.
      case Op::DropLease: leases_.erase(s.id); break;
      case Op::LeaseRelease: lease(s.id).release(); break;
      // Reports live in their own map, so a lease and its report can be destroyed at separate
      // steps; assigning to an existing id destroys the earlier report.
      case Op::ReleaseReporting: reports_[s.id] = lease(s.id).release_reporting(); break;
      case Op::EmptyReport: EXPECT_FALSE(reports_.at(s.id).pending()); break;
      case Op::DropReport: reports_.erase(s.id); break;
      case Op::SlotRelease: slot.release(); break;
      // Both calls happen in one step with no drain between them, so a waiter woken by the release
      // only runs after the slot is already held again.
      case Op::ReleaseAndAcquire: {
        slot.release();
        auto lease = slot.try_acquire();
        ASSERT_TRUE(lease.ok()) << lease.error();
        leases_[s.id].emplace(std::move(lease).value());
        break;
      }
      case Op::CancelActive: slot.cancel_active(); break;
      // The waiter is started on ctx_, and the drain at the end of run lets it get as far as it
      // can before the next step.
      case Op::StartWait: waiters_[s.id] = test::start(ctx_, slot.cancel_and_wait_idle()); break;
      case Op::AbortWait: waiters_.at(s.id)->abort(); break;
      case Op::Busy: EXPECT_TRUE(slot.is_busy()); break;
      case Op::Idle: EXPECT_FALSE(slot.is_busy()); break;
      case Op::Cancelled: {
        auto& rx = lease(s.id).cancel_receiver();
        EXPECT_TRUE(rx.has_changed());
        EXPECT_TRUE(rx.borrow());
        break;
      }
      // Stricter than the opposite of Cancelled: the channel must also be open, so this fails for
      // a lease whose slot was released.
      case Op::NotCancelled: {
        auto& rx = lease(s.id).cancel_receiver();
        EXPECT_FALSE(rx.has_changed());
        EXPECT_FALSE(rx.borrow());
        EXPECT_FALSE(rx.is_closed());
        break;
      }
      case Op::ChannelClosed: EXPECT_TRUE(lease(s.id).cancel_receiver().is_closed()); break;
      case Op::Waiting: EXPECT_FALSE(waiters_.at(s.id)->done); break;
      case Op::WaitDone: EXPECT_TRUE(waiters_.at(s.id)->succeeded()); break;
      case Op::WaitAborted: EXPECT_TRUE(waiters_.at(s.id)->failed()); break;
    }
    // Draining after every step, checks included, means each check sees the state after all work
    // the previous action made ready.
    test::drain(ctx_);
  }

  // Throws rather than dereferencing a missing or empty entry, so a step naming a lease that was
  // never acquired, or was dropped, fails its sequence with that id.
  DfuLease& lease(int id) {
    auto it = leases_.find(id);
    if (it == leases_.end() || !it->second) throw std::runtime_error("no lease " + std::to_string(id));
    return *it->second;
  }

 private:
  asio::io_context ctx_;  // first: destroyed after everything that posts to it
  // Two slots let a sequence check that actions on slot 0 never change slot 1.
  std::shared_ptr<DfuSlot> slots_[2] = {DfuSlot::create(), DfuSlot::create()};
  std::map<int, std::optional<DfuLease>> leases_;
  std::map<int, DfuReport> reports_;
  std::map<int, std::shared_ptr<test::TaskProbe>> waiters_;
};

// Each sequence starts from two idle slots in a fresh harness. For example, in "an old lease
// leaves a newer hold alone", dropping lease 1 after lease 2 took the slot must leave slot 0 busy
// and lease 2 uncancelled.
std::vector<Sequence> sequences() {
  using enum Op;
  return {
      {"second acquire is refused", {{Acquire, 1}, {Busy}, {AcquireRefused}, {Busy}, {NotCancelled, 1}}},
      {"acquire after slot release", {{Acquire, 1}, {SlotRelease}, {Idle}, {ChannelClosed, 1}, {Acquire, 2},
                                      {Busy}, {NotCancelled, 2}}},
      {"acquire after lease release", {{Acquire, 1}, {LeaseRelease, 1}, {Idle}, {Acquire, 2}, {AcquireRefused}}},
      {"cancel_active on an idle slot does nothing", {{CancelActive}, {Idle}, {Acquire, 1}, {NotCancelled, 1}}},
      {"cancel_active on a busy slot reaches the receiver", {{Acquire, 1}, {CancelActive}, {Cancelled, 1}, {Busy}}},
      {"each acquire gets a fresh channel", {{Acquire, 1}, {CancelActive}, {DropLease, 1}, {Acquire, 2},
                                             {NotCancelled, 2}}},
      {"cancel_and_wait_idle on an idle slot returns at once", {{StartWait, 1}, {WaitDone, 1}, {Idle}}},
      {"cancel_and_wait_idle on a busy slot waits for release",
       {{Acquire, 1}, {StartWait, 1}, {Cancelled, 1}, {Waiting, 1}, {Busy}, {SlotRelease}, {WaitDone, 1}, {Idle}}},
      {"a dropped lease frees the slot and wakes every waiter",
       {{Acquire, 1}, {StartWait, 1}, {StartWait, 2}, {Waiting, 1}, {Waiting, 2}, {DropLease, 1},
        {WaitDone, 1}, {WaitDone, 2}, {Idle}, {Acquire, 2}}},
      {"a waiter woken while the slot is taken again keeps waiting and cancels the new update",
       {{Acquire, 1}, {StartWait, 1}, {ReleaseAndAcquire, 2}, {Waiting, 1}, {Cancelled, 2}, {DropLease, 2},
        {WaitDone, 1}}},
      {"a cancelled wait ends and leaves the slot as it was",
       {{Acquire, 1}, {StartWait, 1}, {AbortWait, 1}, {WaitAborted, 1}, {Busy}, {StartWait, 2}, {LeaseRelease, 1},
        {WaitDone, 2}}},
      {"an old lease leaves a newer hold alone",
       {{Acquire, 1}, {SlotRelease}, {Acquire, 2}, {DropLease, 1}, {Busy}, {AcquireRefused}, {NotCancelled, 2}}},
      {"a reporting release frees the slot at once but keeps the waiter until the report goes",
       {{Acquire, 1}, {StartWait, 1}, {Cancelled, 1}, {ReleaseReporting, 1}, {Idle}, {ChannelClosed, 1},
        {Waiting, 1}, {Acquire, 2}, {Busy}, {DropLease, 2}, {Waiting, 1}, {DropReport, 1}, {WaitDone, 1}}},
      {"a wait that starts while a report is pending waits for it",
       {{Acquire, 1}, {ReleaseReporting, 1}, {StartWait, 1}, {Waiting, 1}, {DropReport, 1}, {WaitDone, 1},
        {StartWait, 2}, {WaitDone, 2}}},
      {"a waiter needs both the new hold and the report gone",
       {{Acquire, 1}, {ReleaseReporting, 1}, {Acquire, 2}, {StartWait, 1}, {Cancelled, 2}, {DropReport, 1},
        {Waiting, 1}, {DropLease, 2}, {WaitDone, 1}}},
      {"a lease that holds nothing reports nothing",
       {{Acquire, 1}, {SlotRelease}, {Acquire, 2}, {ReleaseReporting, 1}, {EmptyReport, 1}, {Busy},
        {LeaseRelease, 2}, {StartWait, 1}, {WaitDone, 1}, {ReleaseReporting, 2}, {EmptyReport, 2}}},
      {"two slots are independent",
       {{Acquire, 1, 0}, {Acquire, 2, 1}, {CancelActive, 0, 0}, {Cancelled, 1}, {NotCancelled, 2},
        {StartWait, 1, 1}, {SlotRelease, 0, 0}, {Idle, 0, 0}, {Busy, 0, 1}, {Waiting, 1}, {Cancelled, 2},
        {DropLease, 2}, {WaitDone, 1}, {Idle, 0, 1}}},
  };
}

class SlotSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(SlotSequences, Run) {
  SlotHarness h;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(h.run(steps[i], i));
  }
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_': "two slots are independent" gives "two_slots_are_independent".
std::string sequence_name(const ::testing::TestParamInfo<Sequence>& info) {
  std::string out;
  // The cast to unsigned char keeps isalnum defined for bytes above 0x7F.
  for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Dfu, SlotSequences, ::testing::ValuesIn(sequences()), sequence_name);

// The slot outlives every holder: a lease and a waiter keep it alive after the client's own
// reference is gone.
TEST(DfuSlot, LeaseAndWaiterKeepTheSlotAlive) {
  asio::io_context ctx;
  auto slot = DfuSlot::create();
  std::weak_ptr<DfuSlot> weak = slot;
  auto lease = slot->try_acquire();
  ASSERT_TRUE(lease.ok());
  auto waiter = test::start(ctx, slot->cancel_and_wait_idle());
  test::drain(ctx);
  // Drops the test's only strong reference; the weak pointer staying unexpired shows the lease or
  // the waiter still holds the slot.
  slot.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(waiter->done);
  // `lease` is still the try_acquire result, so -> reaches the lease inside it; releasing it must
  // let the waiter succeed on the next drain.
  lease->release();
  test::drain(ctx);
  EXPECT_TRUE(waiter->succeeded());
}

}  // namespace
}  // namespace ring
