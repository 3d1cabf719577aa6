/*
 * Runs one phone-camera request. The request line is parsed and checked; then PhoneCamera shows
 * the panel and device menu on the main loop and arms the time limit. It turns a delivered image
 * into PNG data that is written atomically, and routes every ending through finish, which answers
 * once. The watcher thread only drains standard input and, when the input ends, posts a cancel
 * onto the loop.
 */
#include "helpers/phone-camera/phone_camera.h"

#include <utility>

#include "helpers/phone-camera/png_image.h"
#include "helpers/shared/read_input.h"

namespace ring::camera {

std::string_view kindName(ResultKind kind) {
  switch (kind) {
    case ResultKind::complete:
      return "complete";
    case ResultKind::cancelled:
      return "cancelled";
    case ResultKind::unavailable:
      return "unavailable";
    case ResultKind::failed:
      return "failed";
  }
  // Reached only for a value outside the four kinds, which then reads as failed.
  return "failed";
}

std::string resultLine(ResultKind kind) {
  // The kinds are fixed words: nothing needs escaping.
  std::string line = "{\"kind\":\"";
  line += kindName(kind);
  line += "\"}\n";
  return line;
}

helpers::RequestResult<Request> parseRequest(std::string_view line) {
  RING_TRY(fields, helpers::RequestLineProtocol::parse(line));
  RING_TRY(output, fields->requiredString("output"));
  RING_TRY(labels, fields->requiredObject("labels"));
  Request request;
  request.output = std::move(*output);
  // Every label is required; the first missing one fails the whole request through RING_TRY.
  for (auto [key, field] : {std::pair{"title", &Labels::title}, std::pair{"instruction", &Labels::instruction},
                            std::pair{"chooseDevice", &Labels::chooseDevice}, std::pair{"cancel", &Labels::cancel}}) {
    RING_TRY(text, labels->requiredString(key));
    request.labels.*field = std::move(*text);
  }
  // The absolute-path check runs before checkRequestPath, so a relative path reports this message.
  if (!request.output.starts_with('/')) return ring::Err(helpers::RequestError{"output is not an absolute path"});
  RING_CHECK(helpers::checkRequestPath(request.output, "output"));
  return request;
}

helpers::RequestResult<Request> readRequest(int fd) {
  RING_TRY(line, helpers::RequestLineProtocol::readLine(fd, kMaxRequestLineBytes));
  return parseRequest(*line);
}

ring::Result<std::vector<std::uint8_t>, std::string> convertToPng(std::span<const std::uint8_t> image) {
  // The declared size is checked before decoding: a small file may declare billions of pixels.
  RING_TRY(size, checkPngHeader(image));
  RING_TRY(pixels, decodePng(image));
  RING_TRY(png, encodePng(*pixels));
  if (png->size() > kMaxPngBytes) return ring::Err(std::string("PNG data larger than 20971520 bytes"));
  return png;
}

PhoneCamera::PhoneCamera(Request request, DeviceChooser& chooser, helpers::MainLoop& loop, Finish finish)
    : request_(std::move(request)), chooser_(chooser), loop_(loop), finish_(std::move(finish)) {}

void PhoneCamera::launch() {
  if (finished_) return;
  panelShown_ = chooser_.showPanel(request_.labels.title, *this);
  // showPanel may report an event that already finished the run; the menu and time limit are then
  // skipped.
  if (finished_) return;
  // The menu is posted rather than called here, so it opens on a later loop turn, after launch has
  // returned.
  loop_.post([this] { showDeviceMenu(); });
  // The timer finishes with cancelled; if another ending came first, finish ignores it.
  loop_.postDelayed(std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit),
                    [this] { finish(ResultKind::cancelled); });
}

void PhoneCamera::showDeviceMenu() {
  if (finished_) return;
  if (!panelShown_) return finish(ResultKind::failed);
  const MenuOutcome outcome = chooser_.showDeviceMenu(request_.labels.chooseDevice);
  // Something that happened while the menu was open (the panel closing) may have ended the run.
  if (finished_) return;
  switch (outcome) {
    case MenuOutcome::chosen:
      waiting_ = true;
      return;
    case MenuOutcome::dismissedWithItems:
      return finish(ResultKind::cancelled);
    case MenuOutcome::dismissedWithNone:
      return finish(ResultKind::unavailable);
    case MenuOutcome::cannotShow:
      return finish(ResultKind::failed);
  }
}

void PhoneCamera::inputEnded() {
  // This runs on the watcher thread, so the ending is posted onto the loop instead of touching
  // finished_ here.
  loop_.post([this] { finish(ResultKind::cancelled); });
}

void PhoneCamera::imageDelivered(std::vector<std::uint8_t> image) {
  if (finished_) return;
  auto png = convertToPng(image);
  // The raw bytes are released before the file is written, so only the PNG data stays in memory.
  image = {};
  if (!png) return finish(ResultKind::failed);
  auto written = writeFileAtomically(request_.output, *png);
  finish(written ? ResultKind::complete : ResultKind::failed);
}

void PhoneCamera::sheetEnded() {
  // Finishes on a later loop turn rather than inside the sheet callback.
  loop_.post([this] { finish(ResultKind::cancelled); });
}

void PhoneCamera::panelClosed() { finish(ResultKind::cancelled); }

void PhoneCamera::cancelAction() { finish(ResultKind::cancelled); }

void PhoneCamera::finish(ResultKind kind) {
  if (finished_) return;
  // finished_ is set before finish_ is called, so an ending reported from inside finish_ is
  // ignored.
  finished_ = true;
  finish_(kind);
}

std::thread watchInput(int fd, std::function<void()> onEnd) {
  return std::thread([fd, onEnd = std::move(onEnd)] {
    char buffer[4096];
    for (;;) {
      const helpers::ReadResult read = helpers::readAvailable(fd, buffer, sizeof buffer);
      // Data is read and discarded only so that the end of the input can be noticed.
      if (read.outcome == helpers::ReadOutcome::data) continue;  // dropped
      // A failed read is not the end of the input: the watch stops, the time limit still holds.
      if (read.outcome == helpers::ReadOutcome::end) onEnd();
      return;
    }
  });
}

CameraRun startPhoneCamera(int inputFd, DeviceChooser& chooser, helpers::MainLoop& loop, const Finish& finish) {
  auto request = readRequest(inputFd);
  // A bad request answers failed at once. In the program finish exits the process, so the empty
  // run is never used.
  if (!request) {
    finish(ResultKind::failed);
    return {};
  }
  CameraRun run;
  run.camera = std::make_unique<PhoneCamera>(std::move(*request), chooser, loop, finish);
  // The watcher and the queued launch hold a raw pointer, so the caller must keep run.camera alive
  // while the loop runs.
  PhoneCamera* camera = run.camera.get();
  run.watcher = watchInput(inputFd, [camera] { camera->inputEnded(); });
  loop.post([camera] { camera->launch(); });
  return run;
}

}  // namespace ring::camera
