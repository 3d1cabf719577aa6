// phone-camera: takes one photo through a device chooser and saves it as a PNG file. One request
// line on standard input names the output file and the texts to show; exactly one line
// {"kind":K} answers it, and the exit status is always 0.
//
// The run: the request is read and checked; the invisible panel is shown and the device menu pops
// up on the main loop. An item chosen, the program waits for the image, a cancel, the end of
// standard input or the 300 s limit. The first `finish` ends the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/shared/main_loop.h"
#include "helpers/shared/request_line.h"
#include "ring-core/src/util/result.h"

namespace ring::camera {

// The request line, in bytes of UTF-8 without its line end.
inline constexpr std::size_t kMaxRequestLineBytes = 4096;
// The whole run, from the end of launching.
inline constexpr std::chrono::seconds kRunLimit{300};

struct Labels {
  std::string title;         // the panel's title
  std::string instruction;   // carried, shown nowhere
  std::string chooseDevice;  // the device menu's title and its first, disabled item
  std::string cancel;        // carried, shown nowhere
};

struct Request {
  std::string output;  // absolute path of the PNG file to write
  Labels labels;
};

enum class ResultKind { complete, cancelled, unavailable, failed };

std::string_view kindName(ResultKind kind);
// The answer line, made as text: {"kind":"<kind>"} and "\n".
std::string resultLine(ResultKind kind);

// Decodes a request line (keyed decoding, every field required) and checks `output`: it must
// begin with "/" and hold no U+0000.
helpers::RequestResult<Request> parseRequest(std::string_view line);
// Start-up: the request line from `fd` (at most kMaxRequestLineBytes; reading stops as soon as the
// line is longer) and parseRequest.
helpers::RequestResult<Request> readRequest(int fd);

// The delivered image as PNG data: the header is checked (both sides at least 1, at most
// 60,000,000 pixels) before any pixel is decoded; the PNG made from it may not exceed
// 20,971,520 bytes.
ring::Result<std::vector<std::uint8_t>, std::string> convertToPng(std::span<const std::uint8_t> image);

// What the panel and its receiver report once the panel is shown. Called on the main loop.
class ReceiverEvents {
 public:
  virtual ~ReceiverEvents() = default;
  // The image the user took, as the file data the device handed over.
  virtual void imageDelivered(std::vector<std::uint8_t> image) = 0;
  // The system's capture sheet on the panel has ended (cancelled on the device, for example).
  virtual void sheetEnded() = 0;
  virtual void panelClosed() = 0;
  // The cancel action (the Escape key, for example).
  virtual void cancelAction() = 0;
};

enum class MenuOutcome {
  chosen,             // the user chose a device import item; an image or an end follows
  dismissedWithItems, // closed without a choice while device items were offered
  dismissedWithNone,  // closed without a choice; only the disabled title item was there
  cannotShow,         // the menu could not be shown
};

// The device chooser: an invisible panel at the mouse and a menu that the system fills with its
// device import items.
class DeviceChooser {
 public:
  virtual ~DeviceChooser() = default;
  // Shows the panel titled `title`; from then on its events go to `events`. False when no panel
  // could be made.
  virtual bool showPanel(const std::string& title, ReceiverEvents& events) = 0;
  // Pops up the device menu titled `title`, whose first item is the same title, disabled. Returns
  // when the menu has closed.
  virtual MenuOutcome showDeviceMenu(const std::string& title) = 0;
};

// Writes the answer line and ends the run; in the program it exits the process with status 0.
using Finish = std::function<void(ResultKind)>;

// The program from the end of start-up on. Everything runs on the main loop except inputEnded.
class PhoneCamera final : public ReceiverEvents {
 public:
  PhoneCamera(Request request, DeviceChooser& chooser, helpers::MainLoop& loop, Finish finish);

  // The application has finished launching: panel, device menu, time limit.
  void launch();
  // Standard input has ended (any thread): "cancelled" when the main loop next runs.
  void inputEnded();

  void imageDelivered(std::vector<std::uint8_t> image) override;
  void sheetEnded() override;
  void panelClosed() override;
  void cancelAction() override;

  // Only the first call answers; the program never gets further than it.
  void finish(ResultKind kind);
  bool finished() const { return finished_; }
  bool waitingForImage() const { return waiting_; }

 private:
  void showDeviceMenu();

  Request request_;
  DeviceChooser& chooser_;
  helpers::MainLoop& loop_;
  Finish finish_;
  bool panelShown_ = false;
  bool waiting_ = false;
  bool finished_ = false;
};

// The standard-input watcher: reads and drops whatever arrives on `fd`; when the input ends (a
// read of 0 bytes) calls `onEnd` once and returns. Interrupted reads and a non-blocking descriptor
// are waited out; a read that fails otherwise ends the watch without calling `onEnd`.
std::thread watchInput(int fd, std::function<void()> onEnd);

// Start-up: reads the request from `inputFd`. An invalid request finishes "failed" and gives
// nothing. Otherwise the camera is made, the watcher is started on `inputFd` and the launch is
// queued on `loop`; the caller then runs the loop.
struct CameraRun {
  std::unique_ptr<PhoneCamera> camera;
  std::thread watcher;
};
CameraRun startPhoneCamera(int inputFd, DeviceChooser& chooser, helpers::MainLoop& loop, const Finish& finish);

}  // namespace ring::camera
