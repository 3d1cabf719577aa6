// The scripted stand-in for the device chooser, played from the desktop fixture's "camera" key:
//   "camera": {"items": ["iPhone"], "choose": 0, "then": "image", "image": "/tmp/photo.png",
//              "delayMs": 0, "panel": true, "menu": true}
// `items` are the device import items the menu offers (default none); `choose` the index of the
// item the user picks (absent or null: the menu is dismissed); `then` what follows a choice:
// "image" (the file at `image` is delivered), "sheetEnded", "panelClosed", "cancel" or "wait"
// (nothing; the default), `delayMs` after the menu closed. `panel` and `menu` false: the panel,
// or the menu, cannot be shown. Shown panels and menus are appended to the fixture's effects log:
//   {"panel":"<title>"}   {"menu":"<title>","items":["<title>","iPhone"]}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/phone-camera/phone_camera.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/main_loop.h"
#include "ring-core/src/util/result.h"

namespace ring::camera {

// The largest image file the scripted chooser hands over; a larger one is delivered as nothing.
inline constexpr std::size_t kMaxDeliveredImageBytes = std::size_t{256} << 20;

struct CameraScript {
  enum class Then { wait, image, sheetEnded, panelClosed, cancel };
  bool panel = true;
  bool menu = true;
  std::vector<std::string> items;
  std::optional<std::size_t> choice;
  Then then = Then::wait;
  std::string image;
  std::chrono::milliseconds delay{0};
};

// The fixture's "camera" key; absent, no device is offered.
ring::Result<CameraScript, std::string> parseCameraScript(const nlohmann::json& document);

class ScriptedChooser final : public DeviceChooser {
 public:
  ScriptedChooser(CameraScript script, helpers::MainLoop& loop) : script_(std::move(script)), loop_(loop) {}
  ~ScriptedChooser() override;
  ScriptedChooser(const ScriptedChooser&) = delete;
  ScriptedChooser& operator=(const ScriptedChooser&) = delete;

  // Appends shown panels and menus to the file (created if need be); an error text on failure.
  std::optional<std::string> openEffectsLog(const std::string& path);

  bool showPanel(const std::string& title, ReceiverEvents& events) override;
  MenuOutcome showDeviceMenu(const std::string& title) override;

 private:
  void log(const nlohmann::json& line);
  void follow();

  CameraScript script_;
  helpers::MainLoop& loop_;
  ReceiverEvents* events_ = nullptr;
  int effectsFd_ = -1;
};

// The bytes of the file at `path`, at most `maxBytes`; nothing when it cannot be read whole.
std::optional<std::vector<std::uint8_t>> readImageFile(const std::string& path, std::size_t maxBytes);

}  // namespace ring::camera
