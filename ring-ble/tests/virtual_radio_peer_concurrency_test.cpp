// The virtual-radio backend against a scripted socket peer played by the test thread, while the
// backend runs on the runtime's worker threads.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/src/virtual_radio/wire.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/async/runtime.h"

namespace ring::ble::virtual_radio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same peripheral id as `kRing`, which the backend sends in "peripheral" fields.
const char* kRingId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// One listening socket; the backend's connection, read and written line by line.
class ScriptedPeer {
 public:
  // Binds and listens before any backend exists, so a manager opened on `path()` later finds the
  // socket ready.
  ScriptedPeer() {
    char tmpl[] = "/tmp/vradio-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/peer.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
  }
  ~ScriptedPeer() {
    close_peer();
    ::close(listen_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& path() const { return path_; }

  bool accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    // Replaces `fd_`, so after `close_peer` the same listener accepts the next connection of a
    // looping test.
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // The next line from the backend, parsed; null after 5 s.
  json read() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Unlike the harness client, this parse throws on a malformed line.
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void write(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void reply(const json& request, json extra = json::object()) {
    // Echoes the request's id with ok true, and `update` lets `extra` add or overwrite keys; for
    // example, `reply(hello, {{"version", 1}})` writes {"id":N,"ok":true,"version":1}.
    json r = {{"id", request.at("id")}, {"ok", true}};
    r.update(extra);
    write(r.dump() + "\n");
  }
  // True when the backend closed its end within 5 s.
  bool sees_close() {
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls in 100 ms steps and drains whatever the backend still sends until a read returns end
    // of file or an error.
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) > 0) {
        char c[256];
        if (::read(fd_, c, sizeof c) <= 0) return true;
      }
    }
    return false;
  }
  void close_peer() {
    // Closing gives the backend end of file, which it treats as the simulator going away; calling
    // it twice is harmless.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

class VirtualRadioPeerTest : public ::testing::Test {
 protected:
  // Every coroutine the tests start runs on this one strand, while the test thread plays the peer
  // and blocks on futures.
  VirtualRadioPeerTest() : rt_(async::Runtime::Options{3, 1}), strand_(rt_.make_strand()) {}
  ~VirtualRadioPeerTest() override {
    // The adapter handle is released before the runtime shuts down.
    adapter_.reset();
    rt_.shutdown();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return ble::testing::spawn_future(strand_, std::move(op));
  }

  // Opens a manager on the peer and answers its hello and adapters requests.
  void open() {
    // The backend connects when `adapters()` runs, so the future is started before `accept`, and
    // the test answers both requests before blocking on `get`.
    auto manager = open_manager(peer_.path());
    auto adapters = spawn(manager->adapters());
    ASSERT_TRUE(peer_.accept());
    json hello = peer_.read();
    ASSERT_EQ(hello["op"], "hello");
    EXPECT_EQ(hello["version"], 1);
    EXPECT_EQ(hello["role"], "central");
    peer_.reply(hello, {{"version", 1}});
    json list = peer_.read();
    ASSERT_EQ(list["op"], "adapters");
    peer_.reply(list, {{"adapters", 1}});
    auto r = adapters.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    adapter_ = r->front();
  }

  PeripheralHandle peripheral() {
    // The peripheral request is answered with a bare ok.
    auto f = spawn(adapter_->peripheral(*parse_ble_uuid(kRingId)));
    json req = peer_.read();
    EXPECT_EQ(req["op"], "peripheral");
    EXPECT_EQ(req["peripheral"], kRingId);
    peer_.reply(req);
    auto r = f.get();
    EXPECT_TRUE(r.ok());
    return *r;
  }

  static asio::awaitable<CentralResult<void>> connect_within(PeripheralHandle p, std::uint64_t ms,
                                                             std::shared_ptr<bool> timed_out) {
    // The slot is shared so the connect's result survives `race` and can be moved out when the
    // connect wins.
    auto slot = std::make_shared<std::optional<CentralResult<void>>>();
    auto op = [](PeripheralHandle p, std::shared_ptr<std::optional<CentralResult<void>>> slot) -> asio::awaitable<void> {
      *slot = co_await p->connect();
    };
    // Index 1 is the sleep; for example, with ms 50 and no connect reply, the sleep wins and the
    // caller gets TimedOut.
    const std::size_t winner = co_await async::race(op(p, slot), async::sleep_ms(async::steady_clock(), ms));
    *timed_out = winner == 1;
    if (winner == 1) co_return Err{CentralError::of(CentralErrorKind::TimedOut, "gave up")};
    co_return std::move(**slot);
  }

  async::Runtime rt_;
  asio::any_io_executor strand_;
  ScriptedPeer peer_;
  AdapterHandle adapter_;
};

TEST_F(VirtualRadioPeerTest, CancelledOperationIsForgottenAndItsLateReplyIgnored) {
  open();
  auto p = peripheral();
  auto timed_out = std::make_shared<bool>(false);
  auto f = spawn(connect_within(p, 50, timed_out));
  json connect = peer_.read();
  ASSERT_EQ(connect["op"], "connect");
  EXPECT_EQ(connect["peripheral"], kRingId);
  // No reply: the caller gives up, and the backend tells the simulator.
  auto r = f.get();
  EXPECT_TRUE(*timed_out);
  ASSERT_FALSE(r.ok());
  json cancel = peer_.read();
  EXPECT_EQ(cancel["op"], "cancel");
  EXPECT_EQ(cancel["target"], connect["id"]);
  // The cancel carries the target id but no id of its own, so no reply to it is expected.
  EXPECT_FALSE(cancel.contains("id"));

  // The late reply (an error, so a misdelivery would show) is ignored; the next request gets
  // its own reply.
  peer_.write(json{{"id", connect["id"]}, {"error", {{"kind", "PermissionDenied"}, {"text", "late"}}}}.dump() + "\n");
  auto state = spawn(adapter_->state());
  json req = peer_.read();
  ASSERT_EQ(req["op"], "state");
  EXPECT_NE(req["id"], connect["id"]);
  peer_.reply(req, {{"state", "on"}});
  auto s = state.get();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(*s, AdapterState::PoweredOn);
}

TEST_F(VirtualRadioPeerTest, LinesSplitOrMergedAcrossReadsKeepWireOrder) {
  open();
  auto events = spawn(adapter_->events()).get();
  ASSERT_TRUE(events.ok());
  auto p = peripheral();
  auto notifications = spawn(p->notifications()).get();
  ASSERT_TRUE(notifications.ok());

  // A reply written one byte at a time.
  auto state = spawn(adapter_->state());
  json req = peer_.read();
  const std::string reply = json{{"id", req["id"]}, {"ok", true}, {"state", "off"}}.dump() + "\n";
  // Each byte is a separate send, 1 ms apart, so the backend must join a line from many reads.
  for (char c : reply) {
    peer_.write(std::string(1, c));
    std::this_thread::sleep_for(1ms);
  }
  auto s = state.get();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, AdapterState::PoweredOff);

  // A notification, the drop and the disconnect's reply in one write, split mid-line from the
  // next event.
  auto disconnect = spawn(p->disconnect());
  json d = peer_.read();
  ASSERT_EQ(d["op"], "disconnect");
  // One write holds a notification, a disconnected event, the disconnect's reply and half of a
  // state event; the rest follows after a pause.
  const std::string burst =
      json{{"event", "notification"}, {"peripheral", kRingId}, {"char", "7a1e0003-5c3b-4d2f-9e61-2b8f4c0d9a17"}, {"value", "0a0b"}}.dump() +
      "\n" + json{{"event", "disconnected"}, {"adapter", 0}, {"peripheral", kRingId}}.dump() + "\n" +
      json{{"id", d["id"]}, {"ok", true}}.dump() + "\n" + R"({"event":"state","adap)";
  peer_.write(burst);
  std::this_thread::sleep_for(5ms);
  peer_.write("ter\":0,\"state\":\"on\"}\n");

  ASSERT_TRUE(disconnect.get().ok());
  // The release is on the event stream before disconnect completed; the notification before it.
  auto n = (*notifications)->try_next();
  ASSERT_EQ(n.state, PollState::Item);
  EXPECT_EQ(n.item->value, (Bytes{0x0A, 0x0B}));
  auto e = (*events)->try_next();
  ASSERT_EQ(e.state, PollState::Item);
  EXPECT_EQ(e.item->kind, AdapterEvent::Kind::DeviceDisconnected);
  EXPECT_EQ(e.item->id.to_string(), kRingId);
  // The state event is complete only after the second write, so it is awaited.
  auto next = spawn((*events)->next()).get();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, AdapterEvent::Kind::StateUpdate);
  EXPECT_EQ(next->state, AdapterState::PoweredOn);
}

TEST_F(VirtualRadioPeerTest, MalformedLineEndsTheConnectionWithAnErrorEverywhere) {
  // Covers invalid JSON, a list, a negative id, a bad characteristic id, bad hex, an unknown
  // event, and a line past `kMaxLineBytes` without a newline.
  const std::vector<std::string> bad = {
      "{not json\n",
      "[1,2]\n",
      R"({"id":-3,"ok":true})" "\n",
      R"({"event":"notification","peripheral":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","char":"x","value":"00"})" "\n",
      R"({"event":"notification","peripheral":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","char":"2a00","value":"0g"})" "\n",
      R"({"event":"teleport"})" "\n",
      std::string(kMaxLineBytes + 10, 'x'),
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line.substr(0, 60));
    // Each row opens a new manager and connection on the same listener.
    open();
    auto events = spawn(adapter_->events()).get();
    ASSERT_TRUE(events.ok());
    auto pending = spawn(adapter_->start_scan(ScanFilter{}));
    ASSERT_EQ(peer_.read()["op"], "startScan");
    peer_.write(line);
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CentralErrorKind::RuntimeError);
    // The error text names the socket path.
    EXPECT_NE(r.error().message.find("virtual radio connection lost (" + peer_.path() + ")"), std::string::npos)
        << r.error().message;
    // The adapter is reported off, the stream ends, later operations fail at once, and the
    // socket is closed.
    auto off = spawn((*events)->next()).get();
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->kind, AdapterEvent::Kind::StateUpdate);
    EXPECT_EQ(off->state, AdapterState::PoweredOff);
    // After the off report the event stream ends.
    EXPECT_FALSE(spawn((*events)->next()).get().has_value());
    EXPECT_FALSE(spawn(adapter_->stop_scan()).get().ok());
    EXPECT_TRUE(peer_.sees_close());
    // Closing our end and dropping the adapter leave the next row to start clean.
    peer_.close_peer();
    adapter_.reset();
  }
}

// The simulator going away is the adapter going away: off first, then the peripherals still
// linked through this connection, then the end of the stream. The manager's next `adapters()`
// connects again; handles of the lost connection keep failing.
TEST_F(VirtualRadioPeerTest, ALostConnectionReportsTheAdapterOffAndItsLinksThenTheManagerConnectsAgain) {
  // Connected and then disconnected before the loss, so only `kRingId` should be reported as gone.
  const char* kOther = "11111111-2222-3333-4444-555555555555";
  auto manager = open_manager(peer_.path());
  auto greet = [&] {
    EXPECT_TRUE(peer_.accept());
    json hello = peer_.read();
    EXPECT_EQ(hello["op"], "hello");
    peer_.reply(hello, {{"version", 1}});
    json list = peer_.read();
    EXPECT_EQ(list["op"], "adapters");
    peer_.reply(list, {{"adapters", 1}});
  };
  auto first = spawn(manager->adapters());
  greet();
  auto adapters = first.get();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message;
  adapter_ = adapters->front();
  auto events = spawn(adapter_->events()).get();
  ASSERT_TRUE(events.ok());
  // Each event is consumed before the next is written, so the stream is empty when the connection
  // drops.
  auto event = [&](const char* kind, const char* id) {
    peer_.write(json{{"event", kind}, {"adapter", 0}, {"peripheral", id}}.dump() + "\n");
    auto e = spawn((*events)->next()).get();
    ASSERT_TRUE(e.has_value());
  };
  event("connected", kRingId);
  event("connected", kOther);
  event("disconnected", kOther);

  peer_.close_peer();
  auto off = spawn((*events)->next()).get();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->kind, AdapterEvent::Kind::StateUpdate);
  EXPECT_EQ(off->state, AdapterState::PoweredOff);
  auto gone = spawn((*events)->next()).get();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->kind, AdapterEvent::Kind::DeviceDisconnected);
  EXPECT_EQ(gone->id.to_string(), kRingId);
  EXPECT_FALSE(spawn((*events)->next()).get().has_value());

  auto second = spawn(manager->adapters());
  greet();
  adapters = second.get();
  ASSERT_TRUE(adapters.ok()) << adapters.error().message;
  // The reconnect yields a new adapter handle, and the old one still fails.
  EXPECT_NE(adapters->front(), adapter_);
  EXPECT_FALSE(spawn(adapter_->stop_scan()).get().ok());
  auto state = spawn(adapters->front()->state());
  json req = peer_.read();
  ASSERT_EQ(req["op"], "state");
  peer_.reply(req, {{"state", "on"}});
  auto s = state.get();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(*s, AdapterState::PoweredOn);
}

TEST_F(VirtualRadioPeerTest, WriteWithResponseWaitsForItsAcknowledgementWithoutOnlyForTheSocket) {
  open();
  auto p = peripheral();
  const Characteristic tx{*parse_ble_uuid("7a1e0002-5c3b-4d2f-9e61-2b8f4c0d9a17"),
                          *parse_ble_uuid("7a1e0001-5c3b-4d2f-9e61-2b8f4c0d9a17"), 0x0C, {}};
  auto without = spawn(p->write(tx, Bytes{0x01, 0x02}, WriteType::WithoutResponse));
  json w = peer_.read();
  EXPECT_EQ(w["op"], "write");
  // A write without response carries no id and completes without any peer reply.
  EXPECT_FALSE(w.contains("id"));
  EXPECT_EQ(w["response"], false);
  EXPECT_EQ(w["value"], "0102");
  EXPECT_EQ(w["char"], "7a1e0002-5c3b-4d2f-9e61-2b8f4c0d9a17");
  ASSERT_EQ(without.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(without.get().ok());

  auto with = spawn(p->write(tx, Bytes{0x03}, WriteType::WithResponse));
  json r = peer_.read();
  EXPECT_EQ(r["response"], true);
  // A write with response stays pending until its reply; the error reply's kind and text become
  // the result.
  EXPECT_EQ(with.wait_for(100ms), std::future_status::timeout) << "completed before its acknowledgement";
  peer_.write(json{{"id", r["id"]}, {"error", {{"kind", "NotConnected"}, {"text", "gone"}}}}.dump() + "\n");
  auto result = with.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), CentralError::of(CentralErrorKind::NotConnected, "gone"));
}

TEST_F(VirtualRadioPeerTest, PeerClosingFailsEveryPendingOperation) {
  open();
  auto p = peripheral();
  auto a = spawn(p->connect());
  auto b = spawn(p->subscribe(Characteristic{*parse_ble_uuid("2a00"), *parse_ble_uuid("1800"), 0x10, {}}));
  // Both requests are read first, so both are in flight when the peer closes.
  ASSERT_TRUE(peer_.read().is_object());
  ASSERT_TRUE(peer_.read().is_object());
  peer_.close_peer();
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("the simulator closed the connection"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace ring::ble::virtual_radio
