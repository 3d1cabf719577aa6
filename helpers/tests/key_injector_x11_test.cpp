// key-injector's X11 stand-in on a private Xvfb server: a small client whose window holds the
// keyboard focus receives the keystrokes that the program posts through XTEST.
// gtest first: Xlib defines macros (None, Bool, ...) that gtest's own names would trip over.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helpers/key-injector/key_injector.h"
#include "helpers/key-injector/xtest_keystrokes.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// An Xvfb server on a display number of its own choosing (-displayfd), stopped at the end.
class Xvfb {
 public:
  explicit Xvfb(std::vector<std::string> extra = {}) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int childFd = ::fcntl(fds[1], F_DUPFD, 10);  // without O_CLOEXEC: the server writes to it
    ::close(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(childFd), "-nolisten", "tcp",
                                     "-screen", "0", "320x240x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childFd);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // The server writes its display number and a line feed once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (const auto end = number.find('\n'); end != std::string::npos) {
      number.resize(end);
      number.insert(number.begin(), ':');
      display_ = std::move(number);
    }
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A window that holds the keyboard focus and records the key events it receives.
class FocusedClient {
 public:
  explicit FocusedClient(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // "press v ctrl", "release Return", ... until `count` key events came or 5 s passed.
  std::vector<std::string> keys(std::size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const KeySym keysym = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(keysym);
      std::string line = std::string(event.type == KeyPress ? "press " : "release ") + (name ? name : "?");
      if ((event.xkey.state & ControlMask) != 0) line += " ctrl";
      out.push_back(line);
    }
    return out;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST(KeyInjectorX11, TheFocusedClientReceivesPasteThenReturn) {
  Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  FocusedClient client(server.display());
  ASSERT_TRUE(client.ok());
  auto keystrokes = ring::keys::XTestKeystrokes::open(server.display());
  ASSERT_NE(keystrokes, nullptr);
  ASSERT_TRUE(keystrokes->preflightPostEventAccess());

  for (const char* stroke : {"paste", "return"}) {
    const auto outcome = ring::keys::runKeyInjector({"key-injector", stroke}, *keystrokes,
                                                    ring::keys::WaitClock::system());
    EXPECT_EQ(outcome.status, 0) << stroke;
    EXPECT_EQ(outcome.standardError, "") << stroke;
  }
  // Control goes down before v and up after it: the client sees v with Control held.
  EXPECT_EQ(client.keys(6), (std::vector<std::string>{"press Control_L", "press v ctrl", "release v ctrl",
                                                      "release Control_L ctrl", "press Return", "release Return"}));
}

TEST(KeyInjectorX11, TheKeyDownCounterMovesWithAPostedPress) {
  Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  auto keystrokes = ring::keys::XTestKeystrokes::open(server.display());
  ASSERT_NE(keystrokes, nullptr);
  const std::uint64_t before = keystrokes->keyDownCount();
  auto down = keystrokes->createKeyboardEvent(ring::desktop::key_code::returnKey, true);
  auto up = keystrokes->createKeyboardEvent(ring::desktop::key_code::returnKey, false);
  ASSERT_TRUE(down && up);
  keystrokes->post(*down);
  keystrokes->post(*up);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (keystrokes->keyDownCount() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(keystrokes->keyDownCount(), before);
  // A key without a keysym of its own has no event.
  EXPECT_FALSE(keystrokes->createKeyboardEvent(50, true));
}

TEST(KeyInjectorX11, NoDisplayOrNoXtestIsNotTrusted) {
  EXPECT_EQ(ring::keys::XTestKeystrokes::open(""), nullptr);
  Xvfb server({"-extension", "XTEST"});
  if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  auto keystrokes = ring::keys::XTestKeystrokes::open(server.display());
  ASSERT_NE(keystrokes, nullptr);
  const auto outcome =
      ring::keys::runKeyInjector({"key-injector", "paste"}, *keystrokes, ring::keys::WaitClock::system());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.standardError, "{\"error\":\"not-trusted\"}\n");
}

}  // namespace
