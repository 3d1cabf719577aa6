// The OTA controller over the fake central: the refusing schemes touch no central, the adapter
// failures, and a whole Nordic update through the buttonless jump into the bootloader model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring-ble/src/ota_controller.h"
#include "ring-ble/tests/dfu_fixture.h"
#include "ring-core/tests/support/zip_writer.h"

namespace ring::ble::testing {
namespace {

// Reuses the DFU fixture's central, clock and app and bootloader ids, and builds update inputs for
// the controller.
class OtaControllerTest : public DfuTest {
 protected:
  BleEnvironment env() { return BleEnvironment{ctx_.get_executor(), &clock_, central_->manager()}; }

  // The selector is passed exactly as given, since tests check trimming and case; every progress
  // report the controller sends is appended to reports_.
  OtaUpdateInput input(std::string selector, bool native, std::span<const std::uint8_t> package = {}) {
    OtaUpdateInput in;
    in.selector = std::move(selector);
    in.package = package;
    in.sink = [this](const OtaProgress& p) { reports_.push_back(p); };
    in.config.options = update_dfu_options();
    in.config.deviceId = kAppText;
    in.native_nordic = native;
    return in;
  }

  // Success reads as "ok:" followed by the scheme name, so success and failure compare as one
  // string.
  static std::string text(const Result<std::string, std::string>& r) { return r ? "ok:" + *r : r.error(); }

  std::vector<OtaProgress> reports_;
};

TEST_F(OtaControllerTest, RefusingSelectorsTouchNoCentralAndReportNothing) {
  central_->clear_calls();
  const std::vector<std::uint8_t> package = {1, 2, 3};
  struct Case {
    std::string selector;
    bool native;
    std::string expected;
  };
  // Selectors are matched after trimming and ignoring case: "nordic" and " NoRdIc\t" reach the
  // same refusal when native is false, while " nordic1 " is unknown and echoed with its spaces;
  // the empty selector is unknown too.
  const std::vector<Case> cases = {
      {"nordic", false, std::string(kPlaceholderBackendText)},
      {" NoRdIc\t", false, std::string(kPlaceholderBackendText)},
      {"AMBIQ", true, unsupported_scheme_text(OtaScheme::Ambiq)},
      {"phy", true, unsupported_scheme_text(OtaScheme::Phy)},
      {" nordic1 ", true, unknown_selector_text(" nordic1 ")},
      {"", true, unknown_selector_text("")},
  };
  for (const auto& c : cases) {
    auto r = run(RingOtaController::update(input(c.selector, c.native, package), env()));
    EXPECT_EQ(text(r), c.expected) << c.selector;
  }
  // None of these cases reached the central or sent a single progress report.
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(central_->calls().empty());
  // Without a central at all (the platform form never builds one for them).
  auto r = run(RingOtaController::update(input("ambiq", true, package), ctx_.get_executor()));
  EXPECT_EQ(text(r), unsupported_scheme_text(OtaScheme::Ambiq));
}

TEST_F(OtaControllerTest, AdapterFailures) {
  // A separate central whose manager lists zero adapters.
  auto none = FakeCentral::create(ctx_.get_executor(), 0);
  auto r = run(RingOtaController::update(input("nordic", true),
                                         BleEnvironment{ctx_.get_executor(), &clock_, none->manager()}));
  EXPECT_EQ(text(r), "no usable Bluetooth adapter found");

  // The error text is the scripted kind followed by its message.
  central_->script(op::kAdapters, Outcome::fail(CentralErrorKind::PermissionDenied, "Bluetooth access refused"));
  r = run(RingOtaController::update(input("nordic", true), env()));
  EXPECT_EQ(text(r), "PermissionDenied: Bluetooth access refused");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(OtaControllerTest, NordicUpdateThroughTheButtonlessJumpYieldsNordic) {
  // A 5000-byte image with a 120-byte init packet, zipped as an application package.
  const Bytes firmware = firmware_bytes(5000, 5);
  const Bytes init = firmware_bytes(120, 1);
  const Bytes package = ring::test::write_zip(ring::test::application_package(firmware, init));
  jump_to_bootloader_on_entry(central_);
  BootloaderPeer peer(central_, kBootId, {{"imageLength", firmware.size()}});

  auto in = input("  Nordic ", true, package);
  // A short stability window lets the scan for the bootloader settle within a few 50ms steps.
  in.config.scanStabilityWindowMs = 100;
  auto p = begin(RingOtaController::update(std::move(in), env()));
  // The app advertises once so the controller finds the ring before the jump.
  central_->advertise(kAppId);
  drain();
  // At most 400 steps of 50ms, 20 seconds of the manual clock, advertising the bootloader at each
  // step and stopping as soon as the update ends.
  for (int i = 0; i < 400 && !p.done(); ++i) {
    central_->advertise(kBootId);
    advance_ms(50);
  }
  ASSERT_TRUE(p.done());
  EXPECT_EQ(text(p.get()), "ok:nordic");
  EXPECT_EQ(peer.model().image(), firmware);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front().phase, "zip-parse");
  // Reports run from zip parsing to a reboot at 100 percent, and no scan is left running.
  EXPECT_EQ(reports_.back().phase, "reboot");
  EXPECT_EQ(reports_.back().percent, 100.0);
  EXPECT_FALSE(central_->scanning());
}

TEST_F(OtaControllerTest, NordicFailureKeepsTheBackendText) {
  // Three bytes that are no zip file.
  const Bytes package = {0x50, 0x4B, 0x03};  // no zip
  auto r = run(RingOtaController::update(input("nordic", true, package), env()));
  ASSERT_FALSE(r.ok());
  // The backend's text reaches the caller unchanged.
  EXPECT_EQ(r.error(), "DFU zip-parse failed: not a valid zip file: data too short");
}

}  // namespace
}  // namespace ring::ble::testing
