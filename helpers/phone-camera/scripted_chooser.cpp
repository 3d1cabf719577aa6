/*
 * Turns the fixture's "camera" object into a CameraScript and plays it as a device chooser.
 * Showing the panel records the receiver of events; showing the menu logs it and, when the script
 * picks an item, posts a delayed task on the main loop that hands the scripted outcome to that
 * receiver. Each panel or menu shown is appended as one JSON line to an optional effects log, and
 * readImageFile supplies the bytes for an "image" outcome.
 */
#include "helpers/phone-camera/scripted_chooser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ring::camera {

namespace {

// An absent key leaves out at its default and still succeeds; only a present non-boolean is an
// error.
ring::Result<bool, std::string> readBool(const nlohmann::json& camera, const char* key, bool& out) {
  const auto it = camera.find(key);
  if (it == camera.end()) return true;
  if (!it->is_boolean()) return ring::Err(std::string("camera.") + key + ": expected true or false");
  out = it->get<bool>();
  return true;
}

}  // namespace

ring::Result<CameraScript, std::string> parseCameraScript(const nlohmann::json& document) {
  CameraScript script;
  // No object or no "camera" key gives the default script: panel and menu shown, no items, no
  // choice, then wait.
  if (!document.is_object()) return script;
  const auto found = document.find("camera");
  if (found == document.end()) return script;
  const nlohmann::json& camera = *found;
  if (!camera.is_object()) return ring::Err(std::string("camera: expected an object"));
  // Both flags go through one loop by pointer to member, so each keeps its own default when
  // absent.
  for (auto [key, field] : {std::pair{"panel", &CameraScript::panel}, std::pair{"menu", &CameraScript::menu}}) {
    RING_CHECK(readBool(camera, key, script.*field));
  }
  // Items are read before "choose" because the choice is checked against their count: with
  // ["iPhone"], 0 passes and 1 is refused; with no items every index is refused.
  if (const auto it = camera.find("items"); it != camera.end()) {
    if (!it->is_array()) return ring::Err(std::string("camera.items: expected an array of strings"));
    for (const auto& item : *it) {
      if (!item.is_string()) return ring::Err(std::string("camera.items: expected an array of strings"));
      script.items.push_back(item.get<std::string>());
    }
  }
  if (const auto it = camera.find("choose"); it != camera.end() && !it->is_null()) {
    // A negative or fractional number is not unsigned in nlohmann::json, so it is refused here.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= script.items.size()) {
      return ring::Err(std::string("camera.choose: expected the index of an item"));
    }
    script.choice = static_cast<std::size_t>(it->get<std::uint64_t>());
  }
  if (const auto it = camera.find("then"); it != camera.end()) {
    static constexpr std::pair<const char*, CameraScript::Then> kThen[] = {
        {"wait", CameraScript::Then::wait},           {"image", CameraScript::Then::image},
        {"sheetEnded", CameraScript::Then::sheetEnded}, {"panelClosed", CameraScript::Then::panelClosed},
        {"cancel", CameraScript::Then::cancel}};
    bool known = false;
    // A non-string never matches any name, so it reaches the same error as an unknown name.
    for (const auto& [name, then] : kThen) {
      if (it->is_string() && it->get<std::string>() == name) {
        script.then = then;
        known = true;
      }
    }
    if (!known) return ring::Err(std::string("camera.then: expected wait, image, sheetEnded, panelClosed or cancel"));
  }
  if (const auto it = camera.find("image"); it != camera.end()) {
    if (!it->is_string()) return ring::Err(std::string("camera.image: expected a path"));
    script.image = it->get<std::string>();
  }
  if (const auto it = camera.find("delayMs"); it != camera.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 3'600'000) {
      return ring::Err(std::string("camera.delayMs: expected 0 to 3600000"));
    }
    script.delay = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  return script;
}

ScriptedChooser::~ScriptedChooser() {
  if (effectsFd_ >= 0) ::close(effectsFd_);
}

std::optional<std::string> ScriptedChooser::openEffectsLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("effects log ") + path + ": " + std::strerror(errno);
  // The old descriptor is closed only after the new file opened, so a failed reopen keeps logging
  // to the previous file.
  if (effectsFd_ >= 0) ::close(effectsFd_);
  effectsFd_ = fd;
  return std::nullopt;
}

void ScriptedChooser::log(const nlohmann::json& line) {
  if (effectsFd_ < 0) return;
  // The replace handler substitutes invalid UTF-8, for instance in a title, instead of letting
  // dump throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write per line: a reader never sees half a line.
  [[maybe_unused]] const ssize_t n = ::write(effectsFd_, text.data(), text.size());
}

bool ScriptedChooser::showPanel(const std::string& title, ReceiverEvents& events) {
  // With panel off the receiver is not stored, so follow does nothing later.
  if (!script_.panel) return false;
  events_ = &events;
  log({{"panel", title}});
  return true;
}

MenuOutcome ScriptedChooser::showDeviceMenu(const std::string& title) {
  if (!script_.menu) return MenuOutcome::cannotShow;
  // The menu's title is logged as its first entry: title "Import" with items ["iPhone"] logs
  // ["Import","iPhone"].
  nlohmann::json items = nlohmann::json::array({title});
  for (const auto& item : script_.items) items.push_back(item);
  log({{"menu", title}, {"items", items}});
  // Any choice schedules follow after the scripted delay and reports chosen; otherwise the outcome
  // only tells whether there were items to offer.
  if (script_.choice) {
    loop_.postDelayed(script_.delay, [this] { follow(); });
    return MenuOutcome::chosen;
  }
  return script_.items.empty() ? MenuOutcome::dismissedWithNone : MenuOutcome::dismissedWithItems;
}

void ScriptedChooser::follow() {
  if (events_ == nullptr) return;
  switch (script_.then) {
    case CameraScript::Then::wait:
      return;
    case CameraScript::Then::image: {
      // A missing, unreadable, non-regular or oversized file is delivered as an empty vector
      // rather than skipped.
      auto data = readImageFile(script_.image, kMaxDeliveredImageBytes);
      return events_->imageDelivered(data ? std::move(*data) : std::vector<std::uint8_t>{});
    }
    case CameraScript::Then::sheetEnded:
      return events_->sheetEnded();
    case CameraScript::Then::panelClosed:
      return events_->panelClosed();
    case CameraScript::Then::cancel:
      return events_->cancelAction();
  }
}

std::optional<std::vector<std::uint8_t>> readImageFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  struct stat info {};
  // Only regular files are read, so a FIFO or device cannot block or run on; the size is taken
  // from fstat before reading.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  data.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank between fstat and the reads leaves done short and is refused.
  if (done != data.size()) return std::nullopt;
  return data;
}

}  // namespace ring::camera
