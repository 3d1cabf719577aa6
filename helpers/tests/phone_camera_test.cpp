// phone-camera over a fake chooser and a manual clock: the request, the menu outcomes, what follows
// a choice, the end of standard input, the time limit, the image limits and the write.
#include "helpers/phone-camera/phone_camera.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "helpers/phone-camera/png_image.h"
#include "helpers/phone-camera/scripted_chooser.h"

namespace {

using namespace std::chrono_literals;
using ring::camera::CameraRun;
using ring::camera::DeviceChooser;
using ring::camera::Image;
using ring::camera::MenuOutcome;
using ring::camera::ReceiverEvents;
using ring::camera::ResultKind;
using ring::helpers::MainLoop;

namespace fs = std::filesystem;

// The time is kept as an atomic nanosecond count that the test moves by hand; fn() hands MainLoop
// a callable that reads it, so timers fire only when the test advances the count. The callable
// captures this, so the ManualClock must outlive any loop built from it.
struct ManualClock {
  std::atomic<std::int64_t> ns{0};
  std::function<MainLoop::Clock::time_point()> fn() {
    return [this] { return MainLoop::Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  // Steps add up exactly: advance(300s - 1ns) followed by advance(1ns) lands on 300,000,000,000
  // ns.
  void advance(std::chrono::nanoseconds by) { ns += by.count(); }
};

// Each call is logged as "panel <title>" or "menu <title>", so tests can compare the exact
// sequence. showDeviceMenu runs the optional whileMenuOpen hook before returning the scripted
// outcome, which lets a test fire receiver events while the menu is still open.
struct FakeChooser final : DeviceChooser {
  bool panelShown = true;
  MenuOutcome outcome = MenuOutcome::chosen;
  std::function<void(ReceiverEvents&)> whileMenuOpen;
  std::vector<std::string> calls;
  ReceiverEvents* events = nullptr;

  bool showPanel(const std::string& title, ReceiverEvents& receiver) override {
    calls.push_back("panel " + title);
    if (!panelShown) return false;
    // The receiver is kept only when the panel is accepted; with panelShown false, events stays
    // null, and tests check for that before calling through it.
    events = &receiver;
    return true;
  }
  MenuOutcome showDeviceMenu(const std::string& title) override {
    calls.push_back("menu " + title);
    // This dereferences events, so it relies on the program showing the menu only after showPanel
    // succeeded; the menu-outcome test checks that no menu call follows a refused panel.
    if (whileMenuOpen) whileMenuOpen(*events);
    return outcome;
  }
};

// mkdtemp replaces the XXXXXX in place, which is why the writable buffer path.data() is passed. A
// failure aborts because no test can run without the directory. The destructor removes the
// directory with everything left in it.
class TempDir {
 public:
  TempDir() {
    std::string path = (fs::temp_directory_path() / "phone-camera-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    path_ = path;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Names come back in directory order, so callers compare only against empty or one-element
  // lists.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

std::string request(const std::string& output, const std::string& title = "Take a photo") {
  return R"({"output":")" + output + R"(","labels":{"title":")" + title +
         R"(","instruction":"Pick your phone","chooseDevice":"Choose a device","cancel":"Cancel"}})";
}

Image gradient(std::uint32_t w, std::uint32_t h) {
  Image image{w, h, {}};
  // Four bytes per pixel, each i*7 + c*50 cut to 8 bits: pixel 1, channel 2 gives 7 + 100 = 107.
  // w*h is computed in 32 bits.
  for (std::uint32_t i = 0; i < w * h; ++i) {
    for (std::uint32_t c = 0; c < 4; ++c) image.rgba.push_back(static_cast<std::uint8_t>(i * 7 + c * 50));
  }
  return image;
}

// Encoding failure aborts so tests can use the bytes directly.
std::vector<std::uint8_t> encode(const Image& image) {
  auto png = ring::camera::encodePng(image);
  if (!png) std::abort();
  return *png;
}

// The signature and an IHDR chunk declaring width x height; nothing follows.
std::vector<std::uint8_t> headerOnly(std::uint32_t width, std::uint32_t height) {
  // The result is 33 bytes: the 8-byte signature, length 13, "IHDR", then width and height as
  // big-endian 32-bit values.
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // Bit depth 8 and colour type 6, then compression, filter and interlace 0, and four zero bytes
  // where the CRC goes.
  for (std::uint8_t b : {8, 6, 0, 0, 0, 0, 0, 0, 0}) out.push_back(b);
  return out;
}

// A file that cannot be opened yields an empty vector, because the iterator starts at end of
// stream.
std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run of the program's logic: the request goes in through a pipe that stands for standard
// input; the answer lines are collected.
class Harness {
 public:
  // The read end goes to startPhoneCamera as its input; the write end stays with the test so it
  // can choose when the input ends.
  Harness() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    inputRead_ = fds[0];
    inputWrite_ = fds[1];
  }
  // The write end is closed first so a thread watching the pipe sees the end of input and returns;
  // only then can the join finish. The read end is closed last, after no thread can still be
  // reading it.
  ~Harness() {
    closeInput();
    if (run.watcher.joinable()) run.watcher.join();
    ::close(inputRead_);
  }

  // Writes `input` (well within a pipe's capacity), starts the program on it and runs the launch
  // and the device menu.
  void start(const std::string& input, bool closeAfter = false) {
    // The whole request is written before the program starts, so the line is already waiting when
    // it is read.
    if (!input.empty() && ::write(inputWrite_, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      std::abort();
    }
    // A request without a final '\n' is only complete once the input ends, so closeAfter closes
    // the pipe before reading.
    if (closeAfter) closeInput();
    // run holds the camera (null when the request was refused) and the watcher thread. Each answer
    // is turned into its text line and collected in lines.
    run = ring::camera::startPhoneCamera(inputRead_, chooser, loop,
                                         [this](ResultKind kind) { lines.push_back(ring::camera::resultLine(kind)); });
    loop.runReady();  // the launch
    loop.runReady();  // the device menu
  }
  // Setting -1 makes a second close a no-op, since both tests and the destructor call this.
  void closeInput() {
    if (inputWrite_ >= 0) ::close(inputWrite_);
    inputWrite_ = -1;
  }
  // Runs the loop until an answer is there or `limit` of real time has passed (work posted from
  // the watcher's thread arrives asynchronously).
  void runUntilAnswered(std::chrono::milliseconds limit = 5000ms) {
    // This loop uses real steady time rather than ManualClock, because the watcher thread posts
    // its event at an unknown moment. It sleeps 1 ms when nothing ran, to avoid spinning, and
    // gives up at the limit so the following assertion reports the missing answer.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (lines.empty() && std::chrono::steady_clock::now() < end) {
      if (loop.runReady() == 0) std::this_thread::sleep_for(1ms);
    }
  }
  // Unlike runUntilAnswered, this always runs the full span, so any late second answer gets a
  // chance to appear.
  void runFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      if (loop.runReady() == 0) std::this_thread::sleep_for(1ms);
    }
  }
  // This dereferences run.camera, so call it only after start accepted the request.
  ring::camera::PhoneCamera& camera() { return *run.camera; }

  ManualClock clock;
  // Members are constructed in declaration order, so clock exists before loop captures its
  // callable. run, declared last, is destroyed before the loop and chooser it was given.
  MainLoop loop{clock.fn()};
  FakeChooser chooser;
  std::vector<std::string> lines;
  CameraRun run;

 private:
  int inputRead_ = -1;
  int inputWrite_ = -1;
};

// The expected answer list for a run: exactly one line.
std::vector<std::string> one(ResultKind kind) { return {ring::camera::resultLine(kind)}; }

TEST(PhoneCameraAnswer, IsPlainTextWithoutSpaces) {
  // Each answer is a compact JSON object ending in a single '\n'.
  EXPECT_EQ(ring::camera::resultLine(ResultKind::complete), "{\"kind\":\"complete\"}\n");
  EXPECT_EQ(ring::camera::resultLine(ResultKind::cancelled), "{\"kind\":\"cancelled\"}\n");
  EXPECT_EQ(ring::camera::resultLine(ResultKind::unavailable), "{\"kind\":\"unavailable\"}\n");
  EXPECT_EQ(ring::camera::resultLine(ResultKind::failed), "{\"kind\":\"failed\"}\n");
}

TEST(PhoneCameraRequest, StartUpTable) {
  // A request whose line is exactly `size` bytes long (the title fills it up).
  auto sized = [](std::size_t size) {
    std::string line = request("/tmp/photo.png", "");
    return request("/tmp/photo.png", std::string(size - line.size(), 't'));
  };
  // Guards the padding arithmetic that the boundary rows depend on.
  ASSERT_EQ(sized(4096).size(), 4096u);
  struct Row {
    const char* name;
    std::string input;
    bool accepted;
  };
  // The 4096-byte limit counts the line without its end. "\r\n" is accepted as a line end, but a
  // lone "\r" at the end of input is refused.
  const Row rows[] = {
      {"4096 bytes", sized(4096) + "\n", true},
      {"4096 bytes and CR LF", sized(4096) + "\r\n", true},
      {"4096 bytes, input ends", sized(4096), true},
      {"unknown keys", R"({"x":1,"output":"/p.png","labels":{"title":"","instruction":"","chooseDevice":"","cancel":"","y":[]}})" "\n", true},
      {"4097 bytes", sized(4097) + "\n", false},
      {"4096 bytes and CR, input ends", sized(4096) + "\r", false},
      {"no line", "", false},
      {"empty line", "\n", false},
      {"relative path", request("photo.png") + "\n", false},
      {"U+0000 in the path", request("/tmp/a\\u0000b.png") + "\n", false},
      {"labels without cancel", R"({"output":"/p.png","labels":{"title":"","instruction":"","chooseDevice":""}})" "\n", false},
      {"labels without instruction", R"({"output":"/p.png","labels":{"title":"","chooseDevice":"","cancel":""}})" "\n", false},
      {"no labels", R"({"output":"/p.png"})" "\n", false},
      {"null labels", R"({"output":"/p.png","labels":null})" "\n", false},
      {"labels an array", R"({"output":"/p.png","labels":[]})" "\n", false},
      {"a label a number", R"({"output":"/p.png","labels":{"title":1,"instruction":"","chooseDevice":"","cancel":""}})" "\n", false},
      {"no output", R"({"labels":{"title":"","instruction":"","chooseDevice":"","cancel":""}})" "\n", false},
      {"null output", R"({"output":null,"labels":{"title":"","instruction":"","chooseDevice":"","cancel":""}})" "\n", false},
      {"not JSON", "{\"output\":\n", false},
      {"an array", "[]\n", false},
      {"not UTF-8", request("/tmp/\xff.png") + "\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    // A line that the end of the input cuts off needs the end.
    const bool inputEnds = !row.input.ends_with('\n');
    h.start(row.input, inputEnds);
    if (row.accepted) {
      ASSERT_NE(h.run.camera, nullptr);
      // Rows with a full line launch and wait for a photo. Closing the input then ends the wait;
      // where the input was already closed, no menu check is possible because the end arrives
      // right away.
      if (!inputEnds) {
        // Launched: the panel and the menu were shown; waiting for the photo.
        ASSERT_EQ(h.chooser.calls.size(), 2u);
        EXPECT_TRUE(h.chooser.calls[1].starts_with("menu ")) << h.chooser.calls[1];
        EXPECT_TRUE(h.lines.empty());
        EXPECT_TRUE(h.camera().waitingForImage());
        h.closeInput();
      }
      // Every accepted row ends in cancelled, because its input ends with no photo delivered.
      h.runUntilAnswered();
      EXPECT_EQ(h.lines, one(ResultKind::cancelled));
    } else {
      // A refused request touches no chooser method, answers failed once and leaves no camera.
      EXPECT_TRUE(h.chooser.calls.empty());
      EXPECT_EQ(h.lines, one(ResultKind::failed));
      EXPECT_EQ(h.run.camera, nullptr);
    }
  }
}

TEST(PhoneCameraRequest, AnEndlessLineIsRefusedAfterTheLimit) {
  // A gigabyte without a line end (sparse: nothing is stored).
  const int fd = ::memfd_create("endless", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  EXPECT_FALSE(ring::camera::readRequest(fd));
  // Reading stopped one byte past the limit.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4097);

  // The same through the program, and a "\r" past the limit that is no line end.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  // The '\r' is byte 4097, so it could only belong to a "\r\n" ending a 4096-byte line. The reader
  // takes one more byte, sees 'b', and refuses the line at 4098 bytes consumed.
  const std::string line = std::string(4096, 'a') + "\rb\n";
  ASSERT_EQ(::pwrite(fd, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_FALSE(ring::camera::readRequest(fd));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4098);
  ::close(fd);
}

// The labels are given in a different order than the request helper uses, so fields are matched by
// key, not by position.
TEST(PhoneCameraRequest, DecodedFields) {
  auto decoded = ring::camera::parseRequest(
      R"({"output":"/a/b.png","labels":{"cancel":"C","chooseDevice":"D","instruction":"I","title":"T"}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->output, "/a/b.png");
  EXPECT_EQ(decoded->labels.title, "T");
  EXPECT_EQ(decoded->labels.instruction, "I");
  EXPECT_EQ(decoded->labels.chooseDevice, "D");
  EXPECT_EQ(decoded->labels.cancel, "C");
}

TEST(PhoneCameraRun, MenuOutcomesAndWhatFollowsAChoice) {
  struct Row {
    const char* name;
    bool panelShown;
    MenuOutcome outcome;
    std::function<void(Harness&)> after;  // once the menu has closed
    ResultKind kind;
  };
  // For outcomes that already answered during start, nothing remains to do.
  const auto nothing = [](Harness&) {};
  const Row rows[] = {
      {"dismissed with items", true, MenuOutcome::dismissedWithItems, nothing, ResultKind::cancelled},
      {"dismissed with none", true, MenuOutcome::dismissedWithNone, nothing, ResultKind::unavailable},
      {"menu not shown", true, MenuOutcome::cannotShow, nothing, ResultKind::failed},
      {"no panel", false, MenuOutcome::chosen, nothing, ResultKind::failed},
      {"sheet ended", true, MenuOutcome::chosen,
       [](Harness& h) {
         // sheetEnded is only posted to the loop; the answer appears after the next runReady.
         h.chooser.events->sheetEnded();
         // Handed to the main loop, not finished at once.
         EXPECT_TRUE(h.lines.empty());
         h.loop.runReady();
       },
       ResultKind::cancelled},
      {"panel closed", true, MenuOutcome::chosen, [](Harness& h) { h.chooser.events->panelClosed(); },
       ResultKind::cancelled},
      {"cancel action", true, MenuOutcome::chosen, [](Harness& h) { h.chooser.events->cancelAction(); },
       ResultKind::cancelled},
      {"standard input closed", true, MenuOutcome::chosen,
       [](Harness& h) {
         // The watcher thread notices the end and posts it, so real time has to pass before the
         // answer arrives.
         h.closeInput();
         h.runUntilAnswered();
       },
       ResultKind::cancelled},
      {"300 s", true, MenuOutcome::chosen,
       [](Harness& h) {
         // The 300 s limit, counted from clock 0 at launch, is inclusive: 1 ns before it nothing
         // happens, and at exactly 300 s the run is cancelled.
         h.clock.advance(300s - 1ns);
         h.loop.runReady();
         EXPECT_TRUE(h.lines.empty());
         h.clock.advance(1ns);
         h.loop.runReady();
       },
       ResultKind::cancelled},
      {"not an image", true, MenuOutcome::chosen,
       [](Harness& h) { h.chooser.events->imageDelivered({'G', 'I', 'F', '8', '9', 'a'}); }, ResultKind::failed},
      {"nothing delivered", true, MenuOutcome::chosen, [](Harness& h) { h.chooser.events->imageDelivered({}); },
       ResultKind::failed},
      {"a cut PNG", true, MenuOutcome::chosen,
       [](Harness& h) {
         // Dropping the last 20 bytes keeps a valid header but breaks the body, so decoding must
         // fail rather than crash.
         auto png = encode(gradient(4, 4));
         png.resize(png.size() - 20);
         h.chooser.events->imageDelivered(png);
       },
       ResultKind::failed},
      {"10000 x 6001 refused from the header", true, MenuOutcome::chosen,
       [](Harness& h) { h.chooser.events->imageDelivered(headerOnly(10000, 6001)); }, ResultKind::failed},
      {"4294967295 x 4294967295 refused from the header", true, MenuOutcome::chosen,
       [](Harness& h) { h.chooser.events->imageDelivered(headerOnly(0xFFFFFFFFu, 0xFFFFFFFFu)); },
       ResultKind::failed},
      {"0 x 5 refused from the header", true, MenuOutcome::chosen,
       [](Harness& h) { h.chooser.events->imageDelivered(headerOnly(0, 5)); }, ResultKind::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Harness h;
    h.chooser.panelShown = row.panelShown;
    h.chooser.outcome = row.outcome;
    // Each row writes into a fresh directory, so the later check can prove that no outcome other
    // than complete leaves any file behind.
    h.start(request((dir.path() / "photo.png").string()) + "\n");
    // Without a panel the menu is never shown.
    std::vector<std::string> shown{"panel Take a photo", "menu Choose a device"};
    // With the panel refused, only the panel call is expected.
    if (!row.panelShown) shown.pop_back();
    EXPECT_EQ(h.chooser.calls, shown);
    // Only a chosen device with a shown panel leaves the run waiting with no answer yet.
    if (row.outcome == MenuOutcome::chosen && row.panelShown) {
      EXPECT_TRUE(h.lines.empty());
      EXPECT_TRUE(h.camera().waitingForImage());
    }
    row.after(h);
    EXPECT_EQ(h.lines, one(row.kind));
    EXPECT_TRUE(dir.entries().empty());
    // Nothing later adds a second line: not the time limit, not the end of input.
    h.closeInput();
    h.clock.advance(301s);
    h.runFor(20ms);
    // events is null when the panel was refused, so there is nothing to cancel.
    if (h.chooser.events != nullptr) h.chooser.events->cancelAction();
    EXPECT_EQ(h.lines.size(), 1u);
  }
}

TEST(PhoneCameraRun, ThePanelClosingWhileTheMenuIsOpenEndsTheRun) {
  Harness h;
  h.chooser.outcome = MenuOutcome::dismissedWithNone;
  // On its own, dismissedWithNone would answer unavailable. Closing the panel during the menu
  // answers cancelled first, and the menu's later outcome must add nothing.
  h.chooser.whileMenuOpen = [](ReceiverEvents& events) { events.panelClosed(); };
  h.start(request("/tmp/never.png") + "\n");
  EXPECT_EQ(h.lines, one(ResultKind::cancelled));
}

// Delivers `png` after a choice; the answer and what was written.
struct Delivered {
  std::vector<std::string> lines;
  std::vector<std::string> entries;
  std::vector<std::uint8_t> file;
};
// Lines are read right after imageDelivered without running the loop, so these tests rely on an
// image being handled and answered within that call.
Delivered deliver(const std::vector<std::uint8_t>& png, const std::string& name = "photo.png") {
  TempDir dir;
  Harness h;
  h.start(request((dir.path() / name).string()) + "\n");
  h.chooser.events->imageDelivered(png);
  Delivered out{h.lines, dir.entries(), {}};
  // When no regular file was written, file stays empty.
  if (fs::is_regular_file(dir.path() / name)) out.file = readFile(dir.path() / name);
  return out;
}

TEST(PhoneCameraImage, ACompletePhotoIsWrittenAsPng) {
  const Image image = gradient(7, 5);
  const auto result = deliver(encode(image));
  EXPECT_EQ(result.lines, one(ResultKind::complete));
  EXPECT_EQ(result.entries, std::vector<std::string>{"photo.png"});
  auto decoded = ring::camera::decodePng(result.file);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 7u);
  EXPECT_EQ(decoded->height, 5u);
  EXPECT_EQ(decoded->rgba, image.rgba);
}

TEST(PhoneCameraImage, SixtyMillionPixelsAreAccepted) {
  // 10000 x 6000 = 60,000,000 pixels, exactly the upper limit; the uniform 0x40 bytes compress
  // well, so the PNG stays under the byte limit.
  const Image image{10000, 6000, std::vector<std::uint8_t>(std::size_t{10000} * 6000 * 4, 0x40)};
  const auto result = deliver(encode(image));
  EXPECT_EQ(result.lines, one(ResultKind::complete));
  auto header = ring::camera::checkPngHeader(result.file);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 10000u);
  EXPECT_EQ(header->height, 6000u);
}

TEST(PhoneCameraImage, PngDataOverTwentyMebibytesIsRefused) {
  // Noise does not compress: 2300 x 2300 RGBA gives more than 20,971,520 bytes of PNG.
  Image noise{2300, 2300, std::vector<std::uint8_t>(std::size_t{2300} * 2300 * 4)};
  std::mt19937 random(7);
  for (auto& byte : noise.rgba) byte = static_cast<std::uint8_t>(random());
  const auto png = encode(noise);
  // Guards the premise: if the PNG came out small, the test would prove nothing.
  ASSERT_GT(png.size(), ring::camera::kMaxPngBytes);
  const auto result = deliver(png);
  EXPECT_EQ(result.lines, one(ResultKind::failed));
  EXPECT_TRUE(result.entries.empty());
}

TEST(PhoneCameraImage, AWriteErrorLeavesNoFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "taken");
  // One target is an existing directory, the other sits in a missing directory; both writes must
  // fail without leaving a file behind.
  for (const fs::path& output : {dir.path() / "taken", dir.path() / "missing" / "photo.png"}) {
    SCOPED_TRACE(output.string());
    Harness h;
    h.start(request(output.string()) + "\n");
    h.chooser.events->imageDelivered(encode(gradient(3, 3)));
    EXPECT_EQ(h.lines, one(ResultKind::failed));
    // Only "taken" remains, and it stays empty, so no temporary file was left in either directory.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(fs::is_empty(dir.path() / "taken"));
  }
}

// ---- the standard-input watcher -------------------------------------------------------------

extern "C" void noteSignal(int) {}

TEST(PhoneCameraInputWatcher, DataIsDroppedAndOnlyTheEndCounts) {
  // Interrupted reads (a signal handler without SA_RESTART) and a non-blocking descriptor are
  // waited out.
  struct sigaction action {};
  // sa_flags stays zero, so there is no SA_RESTART and each SIGUSR1 makes a blocked read return
  // EINTR.
  action.sa_handler = &noteSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  // O_NONBLOCK makes reads on an empty pipe return EAGAIN, which the watcher must wait out without
  // treating it as the end.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::atomic<int> ends{0};
  std::thread watcher = ring::camera::watchInput(fds[0], [&] { ++ends; });
  // 20 rounds of a signal plus 11 bytes, 220 bytes in all; the data is read and dropped.
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(watcher.native_handle(), SIGUSR1);
    ASSERT_EQ(::write(fds[1], "more input\n", 11), 11);
    std::this_thread::sleep_for(1ms);
  }
  // Neither signals nor data count as the end.
  EXPECT_EQ(ends.load(), 0);
  ::close(fds[1]);
  // Closing the write end is the one true end: the callback runs exactly once and the thread
  // returns.
  watcher.join();
  EXPECT_EQ(ends.load(), 1);
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(PhoneCameraInputWatcher, AFailedReadStopsTheWatchWithoutCancelling) {
  // Reading a directory fails (EISDIR): not the end of the input.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<int> ends{0};
  // The read error makes the thread return without running the callback, so join does not hang.
  ring::camera::watchInput(fd, [&] { ++ends; }).join();
  EXPECT_EQ(ends.load(), 0);
  ::close(fd);

  // In the program the time limit still ends the run.
  Harness h;
  // With the real pipe still open, only the 300 s timer can end the run.
  h.start(request("/tmp/never.png") + "\n");
  h.clock.advance(300s);
  h.loop.runReady();
  EXPECT_EQ(h.lines, one(ResultKind::cancelled));
}

// ---- the scripted chooser -----------------------------------------------------------------

TEST(ScriptedChooser, FixtureKeys) {
  auto parse = [](const char* text) { return ring::camera::parseCameraScript(nlohmann::json::parse(text)); };
  // An empty object is valid: no items and no choice.
  auto none = parse("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->choice);
  auto full = parse(R"({"camera":{"items":["iPhone","iPad"],"choose":1,"then":"image","image":"/p.png",)"
                    R"("delayMs":20,"panel":false,"menu":false}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->items, (std::vector<std::string>{"iPhone", "iPad"}));
  EXPECT_EQ(full->choice, std::optional<std::size_t>(1));
  EXPECT_EQ(full->then, ring::camera::CameraScript::Then::image);
  EXPECT_EQ(full->image, "/p.png");
  EXPECT_EQ(full->delay, 20ms);
  EXPECT_FALSE(full->panel);
  EXPECT_FALSE(full->menu);
  // Refused: camera not an object, a non-string item, a choice outside items (0 with none, 1 with
  // one), a negative choice, an unknown then, a non-string image, a negative delay and a
  // non-boolean panel.
  for (const char* bad : {R"({"camera":1})", R"({"camera":{"items":[1]}})", R"({"camera":{"choose":0}})",
                          R"({"camera":{"items":["a"],"choose":1}})", R"({"camera":{"items":["a"],"choose":-1}})",
                          R"({"camera":{"then":"later"}})", R"({"camera":{"image":3}})",
                          R"({"camera":{"delayMs":-5}})", R"({"camera":{"panel":"yes"}})"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(ScriptedChooser, PlaysTheScriptThroughTheProgram) {
  TempDir dir;
  // A real 2 x 3 PNG on disk for the image row to load.
  const auto photo = dir.path() / "delivered.png";
  {
    std::ofstream out(photo, std::ios::binary);
    const auto png = encode(gradient(2, 3));
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  struct Row {
    const char* name;
    ring::camera::CameraScript script;
    ResultKind kind;
  };
  using Then = ring::camera::CameraScript::Then;
  // The defaults describe a shown panel and menu that wait after the choice.
  auto script = [](std::vector<std::string> items, std::optional<std::size_t> choice, Then then = Then::wait,
                   std::string image = {}, bool panel = true, bool menu = true) {
    ring::camera::CameraScript out;
    out.items = std::move(items);
    out.choice = choice;
    out.then = then;
    out.image = std::move(image);
    out.panel = panel;
    out.menu = menu;
    return out;
  };
  const Row rows[] = {
      {"no device", script({}, std::nullopt), ResultKind::unavailable},
      {"dismissed", script({"iPhone"}, std::nullopt), ResultKind::cancelled},
      {"no panel", script({"iPhone"}, 0, Then::wait, "", false), ResultKind::failed},
      {"no menu", script({"iPhone"}, 0, Then::wait, "", true, false), ResultKind::failed},
      {"image", script({"iPhone"}, 0, Then::image, photo.string()), ResultKind::complete},
      {"missing image", script({"iPhone"}, 0, Then::image, "/nonexistent.png"), ResultKind::failed},
      {"sheet ended", script({"iPhone"}, 0, Then::sheetEnded), ResultKind::cancelled},
      {"panel closed", script({"iPhone"}, 0, Then::panelClosed), ResultKind::cancelled},
      {"cancel", script({"iPhone"}, 0, Then::cancel), ResultKind::cancelled},
  };

  // Shared across rows and cleared at the end of each one.
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    MainLoop loop(clock.fn());
    ring::camera::ScriptedChooser chooser(row.script, loop);
    const auto effects = dir.path() / "effects.log";
    // The result is expected to be false when the log opens.
    ASSERT_FALSE(chooser.openEffectsLog(effects.string()));
    const auto output = dir.path() / "photo.png";
    // value() throws if the request is refused, which would fail the row.
    ring::camera::PhoneCamera camera(ring::camera::parseRequest(request(output.string())).value(), chooser, loop,
                                     [&](ResultKind kind) { lines.push_back(ring::camera::resultLine(kind)); });
    camera.launch();
    // Four rounds of ready work are enough for every scripted row to answer.
    for (int i = 0; i < 4; ++i) loop.runReady();
    EXPECT_EQ(lines, one(row.kind));
    if (row.kind == ResultKind::complete) {
      EXPECT_EQ(ring::camera::decodePng(readFile(output)).value().rgba, gradient(2, 3).rgba);
    }
    if (row.script.panel && row.script.menu) {
      std::ifstream log(effects);
      std::string panel, menu;
      std::getline(log, panel);
      std::getline(log, menu);
      EXPECT_EQ(panel, R"({"panel":"Take a photo"})");
      // The menu lists the "Choose a device" label first, followed by any device names from the
      // script.
      EXPECT_EQ(menu, row.script.items.empty() ? R"({"items":["Choose a device"],"menu":"Choose a device"})"
                                               : R"({"items":["Choose a device","iPhone"],"menu":"Choose a device"})");
    }
    // Removing both files keeps each row's log and photo checks apart from the previous row.
    fs::remove(effects);
    fs::remove(output);
    lines.clear();
  }
}

}  // namespace
