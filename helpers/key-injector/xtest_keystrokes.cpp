/*
 * Posts desktop keystrokes over one X11 connection. open notes whether XTEST is present and, when
 * XInput 2 answers, subscribes to raw key presses on the root window. post fakes the key, wrapping
 * it in Control for the Command flag. keyDownCount reports either the raw presses the server sent
 * back or, without XInput 2, the posted presses once a round trip confirms them. Everything shares
 * the one Connection, which closes the display when the object is destroyed.
 */
#include "helpers/key-injector/xtest_keystrokes.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ring::keys {

namespace {

// Xlib's default handler prints the error and exits; a protocol error here (a request the server
// refuses) leaves the keystroke undelivered instead, which the program does not report.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct XTestKeystrokes::Connection {
  Display* display = nullptr;
  bool xtest = false;
  int xiOpcode = -1;  // -1: no XInput 2, counted by round trips
  // rawPresses counts XInput raw key presses drained from the queue; postedPresses counts key
  // downs this object faked.
  std::uint64_t rawPresses = 0;
  std::uint64_t postedPresses = 0;

  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

XTestKeystrokes::XTestKeystrokes(std::unique_ptr<Connection> connection) : x_(std::move(connection)) {}
XTestKeystrokes::~XTestKeystrokes() = default;

std::unique_ptr<XTestKeystrokes> XTestKeystrokes::open(const std::string& display) {
  if (display.empty()) return nullptr;
  // The handler is process-wide and is set before the connection opens, so errors on this display
  // never reach Xlib's exiting default.
  XSetErrorHandler(&ignoreXError);
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(display.c_str());
  if (x->display == nullptr) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  // A missing XTEST does not fail open; preflightPostEventAccess reports it later as no access.
  x->xtest = XTestQueryExtension(x->display, &event, &error, &major, &minor) == True;
  int opcode = 0;
  if (XQueryExtension(x->display, "XInputExtension", &opcode, &event, &error) == True) {
    int xiMajor = 2, xiMinor = 2;
    if (XIQueryVersion(x->display, &xiMajor, &xiMinor) == Success) {
      unsigned char bits[XIMaskLen(XI_RawKeyPress)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(x->display, DefaultRootWindow(x->display), &mask, 1);
      // The round trip puts the selection in force before any key is posted, so every later posted
      // press can be counted.
      XSync(x->display, False);
      x->xiOpcode = opcode;
    }
  }
  return std::unique_ptr<XTestKeystrokes>(new XTestKeystrokes(std::move(x)));
}

bool XTestKeystrokes::preflightPostEventAccess() { return x_->xtest; }

unsigned long XTestKeystrokes::keysymFor(std::uint16_t virtualKey) {
  switch (virtualKey) {
    case desktop::key_code::v:
      return XK_v;
    case desktop::key_code::c:
      return XK_c;
    case desktop::key_code::returnKey:
      return XK_Return;
    default:
      return 0;
  }
}

std::optional<desktop::KeyboardEvent> XTestKeystrokes::createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) {
  const unsigned long keysym = keysymFor(virtualKey);
  if (keysym == 0 || XKeysymToKeycode(x_->display, keysym) == 0) return std::nullopt;
  // Flags start at 0; the caller sets the Command flag afterwards.
  return desktop::KeyboardEvent{virtualKey, keyDown, 0};
}

std::uint64_t XTestKeystrokes::keyDownCount() {
  if (x_->xiOpcode < 0) {
    // No raw events: a posted press counts once the server has handled everything sent before.
    XSync(x_->display, False);
    return x_->postedPresses;
  }
  // Drains every queued event, counting only XInput raw key presses; all other events are
  // discarded.
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
    if (event.type != GenericEvent || event.xcookie.extension != x_->xiOpcode) continue;
    if (event.xcookie.evtype == XI_RawKeyPress) ++x_->rawPresses;
  }
  return x_->rawPresses;
}

void XTestKeystrokes::post(const desktop::KeyboardEvent& event) {
  const KeyCode key = XKeysymToKeycode(x_->display, keysymFor(event.virtualKey));
  if (key == 0) return;
  const bool control = (event.flags & desktop::event_flag::command) != 0;
  const KeyCode controlKey = control ? XKeysymToKeycode(x_->display, XK_Control_L) : 0;
  if (event.keyDown) {
    if (controlKey != 0) XTestFakeKeyEvent(x_->display, controlKey, True, CurrentTime);
    XTestFakeKeyEvent(x_->display, key, True, CurrentTime);
    // Only key downs are counted, matching the raw-press counter on the XInput path.
    ++x_->postedPresses;
  } else {
    XTestFakeKeyEvent(x_->display, key, False, CurrentTime);
    if (controlKey != 0) XTestFakeKeyEvent(x_->display, controlKey, False, CurrentTime);
  }
  XFlush(x_->display);
}

}  // namespace ring::keys
