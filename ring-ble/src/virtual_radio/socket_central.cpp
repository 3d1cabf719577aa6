/*
 * Implements the central interfaces over a local stream socket to a simulator that speaks
 * newline-terminated JSON. A Connection owns the socket: each request gets an increasing id and
 * waits on a one-shot channel until the read loop matches a reply to that id, while events go into
 * per-adapter and per-peripheral EventQueues that the Connection holds only weakly. All outgoing
 * lines pass through one outbox, drained by a single write loop on the connection's strand.
 * VirtualManager opens the Connection lazily and checks it with a timed hello; Client wraps it, so
 * when the last holder goes the connection fails, ending every stream, pending request and the
 * socket.
 */
#include "ring-ble/src/virtual_radio/socket_central.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ring-ble/src/virtual_radio/wire.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/mutex.h"
#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/util/hex.h"

namespace ring::ble::virtual_radio {

namespace {

using nlohmann::json;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;

// How long the simulator may take to answer the hello.
constexpr std::uint64_t kHelloLimitMs = 5000;

// Matches the simulator's error kind name exactly, case included; any name not in the table
// becomes Other, so an unexpected name still yields an error instead of failing the connection.
CentralErrorKind kind_from_name(const std::string& name) {
  static const std::map<std::string, CentralErrorKind> kKinds = {
      {"PermissionDenied", CentralErrorKind::PermissionDenied},
      {"DeviceNotFound", CentralErrorKind::DeviceNotFound},
      {"NotConnected", CentralErrorKind::NotConnected},
      {"NotSupported", CentralErrorKind::NotSupported},
      {"TimedOut", CentralErrorKind::TimedOut},
      {"UnexpectedCallback", CentralErrorKind::UnexpectedCallback},
      {"UnexpectedCharacteristic", CentralErrorKind::UnexpectedCharacteristic},
      {"NoSuchCharacteristic", CentralErrorKind::NoSuchCharacteristic},
      {"InvalidUuid", CentralErrorKind::InvalidUuid},
      {"InvalidAddress", CentralErrorKind::InvalidAddress},
      {"RuntimeError", CentralErrorKind::RuntimeError},
  };
  auto it = kKinds.find(name);
  return it == kKinds.end() ? CentralErrorKind::Other : it->second;
}

// For replies whose JSON lacks or mistypes a field; the kind is Other and the text names what was
// malformed.
CentralError malformed(const std::string& what) {
  return CentralError::of(CentralErrorKind::Other, "virtual radio sent a malformed " + what);
}

// One connection to the simulator: the socket, the requests waiting for replies and the streams
// fed by events. Socket work runs on the connection's strand; the bookkeeping sits behind `mu_`,
// which is never held while waiting or while pushing into a stream.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // strand_ is declared before socket_, so the strand exists when the socket is built on it.
  Connection(std::string path, asio::any_io_executor ex)
      : path_(std::move(path)), strand_(asio::make_strand(std::move(ex))), socket_(strand_) {}

  const std::string& path() const { return path_; }

  // On success the read loop starts detached on the strand with its own reference, which keeps the
  // connection alive until a read fails, as it does once fail closes the socket.
  static asio::awaitable<CentralResult<void>> connect(std::shared_ptr<Connection> self) {
    auto [ec] = co_await self->socket_.async_connect(asio::local::stream_protocol::endpoint(self->path_),
                                                     as_tuple(use_awaitable));
    if (ec) {
      co_return Err{CentralError::of(CentralErrorKind::Other,
                                     "virtual radio unreachable at " + self->path_ + ": " + ec.message())};
    }
    asio::co_spawn(self->strand_, read_loop(self), asio::detached);
    co_return ok_v;
  }

  // Sends a request and waits for its reply. Abandoned while waiting, the request is forgotten
  // and the simulator is told to cancel it.
  static asio::awaitable<CentralResult<json>> request(std::shared_ptr<Connection> self, json body) {
    auto [tx, rx] = async::oneshot<CentralResult<json>>();
    std::uint64_t id;
    {
      std::lock_guard lock(self->mu_);
      // A closed connection fails at once with the recorded reason, and no id is taken.
      if (self->closed_) co_return Err{self->lost_error_locked()};
      id = self->next_id_++;
      // Registered before the line is queued, so even a reply that comes back at once finds its
      // sender.
      self->pending_.emplace(id, std::move(tx));
    }
    body["id"] = id;
    self->enqueue(body.dump() + "\n", std::nullopt);
    // If this frame is destroyed at the wait below, the guard erases the pending entry and queues
    // a cancel; once the wait ends, the guard is disarmed.
    PendingGuard guard{self, id};
    co_await rx.wait();
    guard.armed = false;
    auto reply = rx.try_take();
    // A receiver woken empty means its sender went away without sending, which counts as the
    // connection's loss.
    if (!reply) co_return Err{self->lost_error()};
    co_return std::move(*reply);
  }

  // Sends a line that has no reply; completes once it is written to the socket.
  static asio::awaitable<CentralResult<void>> send_only(std::shared_ptr<Connection> self, json body) {
    // Completes only after the write loop has put the whole line on the socket. A sender dropped
    // by a closed connection or a failed write gives the loss error instead. Abandoning the wait
    // does not take the line back.
    auto [tx, rx] = async::oneshot<bool>();
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return Err{self->lost_error_locked()};
    }
    self->enqueue(body.dump() + "\n", std::move(tx));
    co_await rx.wait();
    if (!rx.try_take()) co_return Err{self->lost_error()};
    co_return ok_v;
  }

  // Each call makes a new queue and keeps only a weak reference to it, so a dropped stream is
  // pruned at the next registration. After fail, the queue comes back already closed, so its
  // reader sees the end at once.
  std::shared_ptr<EventQueue<AdapterEvent>> adapter_queue(std::uint32_t adapter) {
    auto q = std::make_shared<EventQueue<AdapterEvent>>(strand_);
    std::lock_guard lock(mu_);
    if (closed_) {
      q->close();
    } else {
      std::erase_if(adapter_queues_, [](const auto& e) { return e.second.expired(); });
      adapter_queues_.emplace_back(adapter, q);
    }
    return q;
  }

  // Keyed by the peripheral's 36-character lower-case text; dispatch turns incoming ids into the
  // same form before matching.
  std::shared_ptr<EventQueue<ValueNotification>> notification_queue(const std::string& peripheral) {
    auto q = std::make_shared<EventQueue<ValueNotification>>(strand_);
    std::lock_guard lock(mu_);
    if (closed_) {
      q->close();
    } else {
      std::erase_if(notification_queues_, [](const auto& e) { return e.second.expired(); });
      notification_queues_.emplace_back(peripheral, q);
    }
    return q;
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Ends the connection: every adapter stream reports the adapter as powered off and the
  // peripherals linked through it as disconnected, then the streams end; pending operations fail
  // with `reason`; the socket closes. With the simulator gone, its adapters and links are gone.
  void fail(std::string reason) {
    // The state is swapped out under the lock and acted on afterwards, so no push or send runs
    // while mu_ is held.
    std::map<std::uint64_t, async::OneShotSender<CentralResult<json>>> pending;
    std::deque<Outgoing> outbox;
    std::vector<std::pair<std::uint32_t, std::weak_ptr<EventQueue<AdapterEvent>>>> adapters;
    std::vector<std::pair<std::string, std::weak_ptr<EventQueue<ValueNotification>>>> notifications;
    std::set<std::pair<std::uint32_t, PeripheralId>> linked;
    {
      std::lock_guard lock(mu_);
      // Only the first failure counts: its reason is the one every later lost_error reports.
      if (closed_) return;
      closed_ = true;
      reason_ = std::move(reason);
      pending.swap(pending_);
      outbox.swap(outbox_);
      adapters.swap(adapter_queues_);
      notifications.swap(notification_queues_);
      linked.swap(linked_);
    }
    // The loss reaches the streams before the pending operations fail, so that a caller who
    // learns of the failure can already see that the link is gone.
    // The adapter is off before its links are reported lost, as when the simulator turns it off.
    for (auto& [a, w] : adapters) {
      auto q = w.lock();
      if (!q) continue;
      AdapterEvent off;
      off.kind = AdapterEvent::Kind::StateUpdate;
      off.state = AdapterState::PoweredOff;
      q->push(std::move(off));
      // Only links recorded on this adapter index are reported, each as one DeviceDisconnected
      // after the PoweredOff.
      for (const auto& [adapter, id] : linked) {
        if (adapter != a) continue;
        AdapterEvent gone;
        gone.kind = AdapterEvent::Kind::DeviceDisconnected;
        gone.id = id;
        q->push(std::move(gone));
      }
      // Closed after the pushes, so the reader takes the queued events before it sees the end.
      q->close();
    }
    for (auto& [p, w] : notifications) {
      if (auto q = w.lock()) q->close();
    }
    const CentralError error = lost_error();
    for (auto& [id, tx] : pending) tx.send(Err{error});
    // The outbox's write senders close as it goes: their writers see the loss.
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->socket_.shutdown(Socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  // One line to send, newline included; written, when present, gets true once the whole line is on
  // the socket.
  struct Outgoing {
    std::string line;
    std::optional<async::OneShotSender<bool>> written;
  };

  // Undoes a request whose waiting frame is abandoned; the requester disarms it once its wait
  // ends.
  struct PendingGuard {
    std::shared_ptr<Connection> conn;
    std::uint64_t id;
    bool armed = true;
    PendingGuard(std::shared_ptr<Connection> c, std::uint64_t i) : conn(std::move(c)), id(i) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() {
      if (!armed) return;
      bool forgotten;
      {
        std::lock_guard lock(conn->mu_);
        // A cancel is sent only when the request was still pending and the connection still open;
        // if the reply already came or fail took the entry, there is nothing to cancel.
        forgotten = conn->pending_.erase(id) > 0 && !conn->closed_;
      }
      // The cancel line has no id of its own and gets no reply; a reply that still arrives for
      // target finds no pending entry and is dropped.
      if (forgotten) conn->enqueue(json{{"op", "cancel"}, {"target", id}}.dump() + "\n", std::nullopt);
    }
  };

  // The caller must hold mu_. The kind is RuntimeError, and the text carries the path and the
  // reason fail recorded.
  CentralError lost_error_locked() const {
    return CentralError::of(CentralErrorKind::RuntimeError,
                            "virtual radio connection lost (" + path_ + "): " + reason_);
  }
  CentralError lost_error() const {
    std::lock_guard lock(mu_);
    return lost_error_locked();
  }

  // writing_ lets at most one write loop run, so lines reach the socket in queue order and no two
  // writes overlap.
  void enqueue(std::string line, std::optional<async::OneShotSender<bool>> written) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;  // the sender, dropped here, wakes its writer with the loss
      outbox_.push_back(Outgoing{std::move(line), std::move(written)});
      if (!writing_) writing_ = start = true;
    }
    if (start) asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
  }

  // Takes one line at a time under mu_ and writes it on the strand.
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      Outgoing out;
      {
        std::lock_guard lock(self->mu_);
        // Once closed, the loop stops; any lines left are in fail's swapped outbox, whose dropped
        // senders wake their writers with the loss.
        if (self->outbox_.empty() || self->closed_) {
          // Cleared under the same lock that saw the outbox empty, so an enqueue just after starts
          // a new loop instead of leaving its line unsent.
          self->writing_ = false;
          co_return;
        }
        out = std::move(self->outbox_.front());
        self->outbox_.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(out.line), as_tuple(use_awaitable));
      (void)n;
      if (ec) {
        {
          std::lock_guard lock(self->mu_);
          self->writing_ = false;
        }
        // The failed line's written sender is dropped with out, so its writer sees the loss too.
        self->fail("write failed: " + ec.message());
        co_return;
      }
      if (out.written) out.written->send(true);
    }
  }

  // Reads raw chunks, splits them into lines and dispatches each line; a bad line, an
  // undispatchable message or a read error fails the whole connection and ends the loop.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    LineReader reader;
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
      // Bytes are fed before ec is checked, so lines that arrived with the end of the stream are
      // still dispatched.
      if (n > 0) reader.feed(std::string_view(buffer.data(), n));
      for (;;) {
        auto line = reader.next();
        if (!line) {
          self->fail(line.error());
          co_return;
        }
        if (!*line) break;
        // Blank lines between messages are allowed and skipped.
        if (line->value().empty()) continue;
        auto message = parse_message(line->value());
        if (!message) {
          self->fail(message.error());
          co_return;
        }
        if (auto bad = self->dispatch(std::move(*message)); !bad.empty()) {
          self->fail(bad);
          co_return;
        }
      }
      if (ec) {
        // The simulator closing its end (eof) gets its own text; any other error keeps the system
        // message.
        self->fail(ec == asio::error::eof ? std::string("the simulator closed the connection") : ec.message());
        co_return;
      }
    }
  }

  // Hands one message on; a non-empty text is a malformed message.
  std::string dispatch(WireMessage message) {
    // A reply goes to the sender registered under its id; the sender is taken out under mu_ and
    // used only after the lock is released.
    if (message.reply) {
      WireReply& reply = *message.reply;
      std::optional<async::OneShotSender<CentralResult<json>>> tx;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(reply.id);
        if (it == pending_.end()) return {};  // a cancelled request's late reply
        tx.emplace(std::move(it->second));
        pending_.erase(it);
      }
      if (reply.ok) {
        tx->send(std::move(reply.body));
      } else {
        // An error reply keeps the simulator's text, and its kind name goes through
        // kind_from_name.
        tx->send(Err{CentralError::of(kind_from_name(reply.error_kind), std::move(reply.error_text))});
      }
      return {};
    }
    WireEvent& event = *message.event;
    if (event.kind == WireEvent::Kind::Notification) {
      auto peripheral = parse_ble_uuid(event.peripheral);
      auto ch = parse_ble_uuid(event.characteristic);
      if (!peripheral || !ch) return "virtual radio sent a notification with an invalid UUID";
      // The key is the 36-character lower-case form, so an upper-case or undashed peripheral id
      // still matches the key notification_queue registered.
      const std::string key = peripheral->to_string();
      std::vector<std::shared_ptr<EventQueue<ValueNotification>>> targets;
      {
        std::lock_guard lock(mu_);
        for (auto& [p, w] : notification_queues_) {
          if (p != key) continue;
          if (auto q = w.lock()) targets.push_back(std::move(q));
        }
      }
      // Each live stream for this peripheral gets its own copy of the notification.
      for (auto& q : targets) q->push(ValueNotification{*ch, event.value});
      return {};
    }
    AdapterEvent out;
    switch (event.kind) {
      case WireEvent::Kind::State:
        out.kind = AdapterEvent::Kind::StateUpdate;
        if (event.state == "on") {
          out.state = AdapterState::PoweredOn;
        } else if (event.state == "off") {
          out.state = AdapterState::PoweredOff;
        } else if (event.state == "unknown") {
          out.state = AdapterState::Unknown;
        } else {
          // Any state text other than on, off or unknown fails the connection.
          return "virtual radio sent an unknown adapter state";
        }
        break;
      case WireEvent::Kind::Discovered:
        out.kind = AdapterEvent::Kind::DeviceDiscovered;
        break;
      case WireEvent::Kind::Updated:
        out.kind = AdapterEvent::Kind::DeviceUpdated;
        break;
      case WireEvent::Kind::Connected:
        out.kind = AdapterEvent::Kind::DeviceConnected;
        break;
      case WireEvent::Kind::Disconnected:
        out.kind = AdapterEvent::Kind::DeviceDisconnected;
        break;
      // Already handled and returned above; listed so the switch covers every kind.
      case WireEvent::Kind::Notification:
        break;
    }
    // Every event except a state update names a peripheral; a state update leaves out.id at its
    // default.
    if (event.kind != WireEvent::Kind::State) {
      auto id = parse_ble_uuid(event.peripheral);
      if (!id) return "virtual radio sent an event with an invalid peripheral id";
      out.id = *id;
    }
    std::vector<std::shared_ptr<EventQueue<AdapterEvent>>> targets;
    {
      std::lock_guard lock(mu_);
      // The links of this client, reported as lost should the connection end.
      if (event.kind == WireEvent::Kind::Connected) linked_.emplace(event.adapter, out.id);
      if (event.kind == WireEvent::Kind::Disconnected) linked_.erase({event.adapter, out.id});
      for (auto& [a, w] : adapter_queues_) {
        if (a != event.adapter) continue;
        if (auto q = w.lock()) targets.push_back(std::move(q));
      }
    }
    // Each live stream registered for this adapter index gets a copy, pushed after mu_ is
    // released.
    for (auto& q : targets) q->push(out);
    return {};
  }

  const std::string path_;
  asio::strand<asio::any_io_executor> strand_;
  Socket socket_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::string reason_;
  // Request ids start at 1 and only grow; each request takes the next one.
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, async::OneShotSender<CentralResult<json>>> pending_;
  std::deque<Outgoing> outbox_;
  // True while a write loop is running or about to be spawned.
  bool writing_ = false;
  std::vector<std::pair<std::uint32_t, std::weak_ptr<EventQueue<AdapterEvent>>>> adapter_queues_;
  std::vector<std::pair<std::string, std::weak_ptr<EventQueue<ValueNotification>>>> notification_queues_;
  // The adapter and peripheral pairs seen connected and not yet disconnected in events.
  std::set<std::pair<std::uint32_t, PeripheralId>> linked_;
};

// Held by every handle of one manager; the last one gone closes the connection.
struct Client {
  std::shared_ptr<Connection> conn;
  explicit Client(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Failing the connection closes the socket; the read loop then ends and drops the last reference
  // it held.
  ~Client() { conn->fail("the central was released"); }
};

// Built outside any co_await expression: g++ 12 mishandles braced JSON initialisers there.
json make_body(const char* op, std::uint32_t adapter) {
  json b = json::object();
  b["op"] = op;
  b["adapter"] = adapter;
  return b;
}

// Keeps only success or failure and drops the reply body; holding the client by value keeps the
// connection from being released while the request waits.
asio::awaitable<CentralResult<void>> expect_ok(std::shared_ptr<Client> client, json body) {
  RING_CO_CHECK(co_await Connection::request(client->conn, std::move(body)));
  co_return ok_v;
}

// Needs uuid and service as parsable UUID texts and properties as an unsigned number up to 255, so
// properties 256 is malformed. descriptors is optional; each entry is a UUID text, and each
// descriptor records the characteristic's service and UUID.
Result<Characteristic, CentralError> parse_characteristic(const json& j) {
  if (!j.is_object()) return Err{malformed("characteristic")};
  auto text = [&](const char* key) -> std::optional<Uuid> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto u = parse_ble_uuid(it->get<std::string>());
    if (!u) return std::nullopt;
    return *u;
  };
  auto uuid = text("uuid");
  auto service = text("service");
  auto props = j.find("properties");
  if (!uuid || !service || props == j.end() || !props->is_number_unsigned() || props->get<std::uint64_t>() > 0xFF) {
    return Err{malformed("characteristic")};
  }
  Characteristic c{*uuid, *service, static_cast<std::uint8_t>(props->get<std::uint64_t>()), {}};
  if (auto d = j.find("descriptors"); d != j.end()) {
    if (!d->is_array()) return Err{malformed("characteristic")};
    for (const auto& item : *d) {
      if (!item.is_string()) return Err{malformed("descriptor")};
      auto du = parse_ble_uuid(item.get<std::string>());
      if (!du) return Err{malformed("descriptor")};
      c.descriptors.push_back(Descriptor{*du, c.service_uuid, c.uuid});
    }
  }
  return c;
}

// A missing or null properties member is a success with no properties. Inside it, every field is
// optional, and a null name or rssi counts as absent. A field that is present but of the wrong
// type, out of range or unparsable fails the whole reply.
Result<std::optional<PeripheralProperties>, CentralError> parse_properties(const json& body) {
  auto it = body.find("properties");
  if (it == body.end() || it->is_null()) return std::optional<PeripheralProperties>{};
  const json& p = *it;
  if (!p.is_object()) return Err{malformed("properties reply")};
  PeripheralProperties out;
  if (auto n = p.find("name"); n != p.end() && !n->is_null()) {
    if (!n->is_string()) return Err{malformed("properties reply")};
    out.local_name = n->get<std::string>();
  }
  if (auto r = p.find("rssi"); r != p.end() && !r->is_null()) {
    if (!r->is_number_integer() || r->get<std::int64_t>() < -32768 || r->get<std::int64_t>() > 32767) {
      return Err{malformed("properties reply")};
    }
    out.rssi = static_cast<std::int16_t>(r->get<std::int64_t>());
  }
  if (auto m = p.find("manufacturerData"); m != p.end()) {
    if (!m->is_object()) return Err{malformed("properties reply")};
    for (const auto& [key, value] : m->items()) {
      unsigned long company = 0;
      std::size_t used = 0;
      try {
        // Keys are decimal company ids, so "89" gives 89. For "0x59", stoul stops after the "0",
        // which leaves used at 1 of 4 and makes the reply malformed. A key stoul cannot read at
        // all throws, and used stays 0.
        company = std::stoul(key, &used, 10);
      } catch (...) {
        used = 0;
      }
      if (used == 0 || used != key.size() || company > 0xFFFF || !value.is_string()) {
        return Err{malformed("properties reply")};
      }
      auto bytes = parse_hex(value.get<std::string>());
      if (!bytes) return Err{malformed("properties reply")};
      out.manufacturer_data[static_cast<std::uint16_t>(company)] = std::move(*bytes);
    }
  }
  if (auto s = p.find("serviceData"); s != p.end()) {
    if (!s->is_object()) return Err{malformed("properties reply")};
    for (const auto& [key, value] : s->items()) {
      auto u = parse_ble_uuid(key);
      if (!u || !value.is_string()) return Err{malformed("properties reply")};
      auto bytes = parse_hex(value.get<std::string>());
      if (!bytes) return Err{malformed("properties reply")};
      out.service_data[*u] = std::move(*bytes);
    }
  }
  if (auto s = p.find("services"); s != p.end()) {
    if (!s->is_array()) return Err{malformed("properties reply")};
    for (const auto& item : *s) {
      if (!item.is_string()) return Err{malformed("properties reply")};
      auto u = parse_ble_uuid(item.get<std::string>());
      if (!u) return Err{malformed("properties reply")};
      out.services.push_back(*u);
    }
  }
  return std::optional<PeripheralProperties>{std::move(out)};
}

// Each operation sends one JSON line naming the adapter index and the peripheral's 36-character
// id, and waits for the reply through the shared client.
class VirtualPeripheral final : public Peripheral {
 public:
  VirtualPeripheral(std::shared_ptr<Client> client, std::uint32_t adapter, PeripheralId id)
      : client_(std::move(client)), adapter_(adapter), id_(id), id_text_(id.to_string()) {}

  PeripheralId id() const override { return id_; }

  asio::awaitable<CentralResult<std::optional<PeripheralProperties>>> properties() override {
    auto client = client_;
    RING_CO_TRY(r, co_await Connection::request(client->conn, body("properties")));
    co_return parse_properties(*r);
  }

  // These are not coroutines: the awaitable from expect_ok owns its own client reference and does
  // not touch this.
  asio::awaitable<CentralResult<void>> connect() override { return expect_ok(client_, body("connect")); }
  asio::awaitable<CentralResult<void>> disconnect() override { return expect_ok(client_, body("disconnect")); }

  // discover gets the shared Gatt rather than this, so its frame does not depend on the peripheral
  // object.
  asio::awaitable<CentralResult<void>> discover_services() override {
    return discover(client_, body("discover"), gatt_);
  }

  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lock(gatt_->mutex);
    return gatt_->characteristics;
  }

  asio::awaitable<CentralResult<void>> write(Characteristic ch, Bytes data, WriteType type) override {
    // Too large a value fails before anything is sent.
    if (data.size() > kMaxAttributeValueBytes) co_return Err{oversized_write_error(data.size())};
    json b = body("write");
    b["char"] = ch.uuid.to_string();
    b["value"] = to_hex(data);
    b["response"] = type == WriteType::WithResponse;
    // With response, the call waits for the simulator's reply; without, it completes once the line
    // is written, and no reply comes.
    if (type == WriteType::WithResponse) co_return co_await expect_ok(client_, std::move(b));
    co_return co_await Connection::send_only(client_->conn, std::move(b));
  }

  asio::awaitable<CentralResult<void>> subscribe(Characteristic ch) override {
    json b = body("subscribe");
    b["char"] = ch.uuid.to_string();
    return expect_ok(client_, std::move(b));
  }

  asio::awaitable<CentralResult<void>> unsubscribe(Characteristic ch) override {
    json b = body("unsubscribe");
    b["char"] = ch.uuid.to_string();
    return expect_ok(client_, std::move(b));
  }

  // Each call opens a new stream; every open stream for this peripheral gets every notification,
  // and all of them end when the connection fails.
  asio::awaitable<CentralResult<std::unique_ptr<NotificationStream>>> notifications() override {
    auto q = client_->conn->notification_queue(id_text_);
    co_return std::unique_ptr<NotificationStream>(std::make_unique<QueueStream<ValueNotification>>(std::move(q)));
  }

 private:
  struct Gatt {
    mutable std::mutex mutex;
    std::vector<Characteristic> characteristics;
  };

  json body(const char* op) const { return json{{"op", op}, {"adapter", adapter_}, {"peripheral", id_text_}}; }

  static asio::awaitable<CentralResult<void>> discover(std::shared_ptr<Client> client, json b,
                                                       std::shared_ptr<Gatt> gatt) {
    RING_CO_TRY(r, co_await Connection::request(client->conn, std::move(b)));
    auto list = r->find("characteristics");
    if (list == r->end() || !list->is_array()) co_return Err{malformed("discovery reply")};
    std::vector<Characteristic> found;
    for (const auto& item : *list) {
      RING_CO_TRY(c, parse_characteristic(item));
      found.push_back(std::move(*c));
    }
    // The list is replaced only when the whole reply parsed; a failed discovery leaves the
    // previous list.
    std::lock_guard lock(gatt->mutex);
    gatt->characteristics = std::move(found);
    co_return ok_v;
  }

  std::shared_ptr<Client> client_;
  const std::uint32_t adapter_;
  const PeripheralId id_;
  const std::string id_text_;
  std::shared_ptr<Gatt> gatt_ = std::make_shared<Gatt>();
};

class VirtualAdapter final : public Adapter {
 public:
  VirtualAdapter(std::shared_ptr<Client> client, std::uint32_t index) : client_(std::move(client)), index_(index) {}

  // The state text on, off or unknown maps to an adapter state; anything else is a malformed
  // reply.
  asio::awaitable<CentralResult<AdapterState>> state() override {
    auto client = client_;
    json b = make_body("state", index_);
    RING_CO_TRY(r, co_await Connection::request(client->conn, std::move(b)));
    auto s = r->find("state");
    if (s == r->end() || !s->is_string()) co_return Err{malformed("state reply")};
    const std::string text = s->get<std::string>();
    if (text == "on") co_return AdapterState::PoweredOn;
    if (text == "off") co_return AdapterState::PoweredOff;
    if (text == "unknown") co_return AdapterState::Unknown;
    co_return Err{malformed("state reply")};
  }

  // A new stream per call. On connection loss it gets PoweredOff, then a disconnect for each link
  // on this adapter, then the end.
  asio::awaitable<CentralResult<std::unique_ptr<AdapterEventStream>>> events() override {
    auto q = client_->conn->adapter_queue(index_);
    co_return std::unique_ptr<AdapterEventStream>(std::make_unique<QueueStream<AdapterEvent>>(std::move(q)));
  }

  asio::awaitable<CentralResult<void>> start_scan(ScanFilter filter) override {
    json services = json::array();
    for (const auto& s : filter.services) services.push_back(s.to_string());
    return expect_ok(client_, json{{"op", "startScan"}, {"adapter", index_}, {"services", std::move(services)}});
  }

  asio::awaitable<CentralResult<void>> stop_scan() override {
    return expect_ok(client_, json{{"op", "stopScan"}, {"adapter", index_}});
  }

  asio::awaitable<CentralResult<PeripheralHandle>> peripheral(PeripheralId id) override {
    auto client = client_;
    json b = make_body("peripheral", index_);
    b["peripheral"] = id.to_string();
    // The simulator must accept the id first; if it refuses, its error is returned and no handle
    // is made.
    RING_CO_CHECK(co_await Connection::request(client->conn, std::move(b)));
    // One handle per peripheral, so that a discovery made through one copy is seen by all.
    std::lock_guard lock(mutex_);
    auto& slot = handles_[id];
    if (!slot) slot = std::make_shared<VirtualPeripheral>(client_, index_, id);
    co_return PeripheralHandle(slot);
  }

 private:
  std::shared_ptr<Client> client_;
  const std::uint32_t index_;
  std::mutex mutex_;
  std::map<PeripheralId, PeripheralHandle> handles_;
};

class VirtualManager final : public Manager {
 public:
  explicit VirtualManager(std::string path) : path_(std::move(path)) {}

  // The simulator reports a count of at most 64. Handles for indexes 0 to count-1 are made once
  // per connection and reused, so a count of 2 gives the same two handles on each call.
  asio::awaitable<CentralResult<std::vector<AdapterHandle>>> adapters() override {
    RING_CO_TRY(client, co_await ensure_client());
    json b = json::object();
    b["op"] = "adapters";
    RING_CO_TRY(r, co_await Connection::request((*client)->conn, std::move(b)));
    auto n = r->find("adapters");
    if (n == r->end() || !n->is_number_unsigned() || n->get<std::uint64_t>() > 64) {
      co_return Err{malformed("adapters reply")};
    }
    std::vector<AdapterHandle> out;
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < n->get<std::uint64_t>(); ++i) {
      auto& slot = adapters_[i];
      if (!slot) slot = std::make_shared<VirtualAdapter>(*client, i);
      out.push_back(slot);
    }
    co_return out;
  }

 private:
  // Writes its result into slot, which the caller shares, so the result is readable after this
  // frame ends.
  static asio::awaitable<void> hello(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<std::optional<CentralResult<json>>> slot) {
    json b = json::object();
    b["op"] = "hello";
    b["version"] = kWireVersion;
    b["role"] = "central";
    *slot = co_await Connection::request(std::move(conn), std::move(b));
  }

  // gate_ lets only one caller at a time check and open the connection, so concurrent callers
  // never open two; mutex_ guards client_ and adapters_ for short reads and writes.
  asio::awaitable<Result<std::shared_ptr<Client>, CentralError>> ensure_client() {
    auto guard = co_await gate_.lock();
    {
      std::lock_guard lock(mutex_);
      if (client_ && !client_->conn->is_closed()) co_return client_;
      // A lost connection is not used again: the handles made through it fail from now on, and
      // this call opens a new one (the simulator may be back).
      client_.reset();
      adapters_.clear();
    }
    auto conn = std::make_shared<Connection>(path_, co_await asio::this_coro::executor);
    // Made before connect, so any early return below drops it, which fails and closes the new
    // connection.
    auto client = std::make_shared<Client>(conn);
    RING_CO_CHECK(co_await Connection::connect(conn));
    auto slot = std::make_shared<std::optional<CentralResult<json>>>();
    const std::size_t winner =
        co_await async::race(hello(conn, slot), async::sleep_ms(async::steady_clock(), kHelloLimitMs));
    // winner is the index of the branch that finished first; anything other than the hello (0)
    // means the kHelloLimitMs sleep won.
    if (winner != 0 || !slot->has_value()) {
      co_return Err{CentralError::of(CentralErrorKind::TimedOut,
                                     "virtual radio at " + path_ + " did not answer the hello")};
    }
    auto& reply = **slot;
    if (!reply) {
      co_return Err{CentralError::of(reply.error().kind,
                                     "virtual radio at " + path_ + " refused the hello: " + reply.error().message)};
    }
    auto version = reply->find("version");
    // The reply must carry an integer version equal to kWireVersion; otherwise the text shows what
    // came: "none" when absent, else its JSON.
    if (version == reply->end() || !version->is_number_integer() || version->get<std::int64_t>() != kWireVersion) {
      const std::string seen = version == reply->end() ? std::string("none") : version->dump();
      co_return Err{CentralError::of(CentralErrorKind::Other, "virtual radio at " + path_ + " speaks wire version " +
                                                                  seen + ", this central speaks " +
                                                                  std::to_string(kWireVersion))};
    }
    std::lock_guard lock(mutex_);
    // Published only after the full handshake, so a failed attempt leaves client_ empty and the
    // next call tries again.
    client_ = client;
    co_return client;
  }

  const std::string path_;
  async::AsyncMutex gate_;
  std::mutex mutex_;
  std::shared_ptr<Client> client_;
  std::map<std::uint32_t, AdapterHandle> adapters_;
};

}  // namespace

// No connection is made here; the first adapters() call opens it.
ManagerHandle open_manager(std::string socket_path) { return std::make_shared<VirtualManager>(std::move(socket_path)); }

}  // namespace ring::ble::virtual_radio
