// The built-in responder: "a write starting with P is answered by N". Each rule gives a prefix
// (hex), looked for at offset "at" of the write (default 0), and a reply (hex), optionally
// copying byte 1 of the write into byte 1 of the reply (a sequence number); the first rule that
// matches answers. The reply is notified on the rule's "char", else on the first characteristic
// of the peripheral that can notify or indicate. Hex texts may hold spaces, colons and dashes
// between their digits, as everywhere in a scenario.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ring-core/src/util/hex.h"
#include "tools/virtual-radio/model_registry.h"

namespace vradio {

namespace {

Bytes hex_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  auto bytes = it->is_string() ? ring::parse_hex(it->get_ref<const std::string&>(), ring::HexSeparators::Allowed)
                               : ring::Result<Bytes, std::string>(ring::Err{std::string()});
  if (!bytes) throw std::invalid_argument(std::string("responder rule field ") + key + " is not hexadecimal");
  return std::move(bytes).value();
}

class ResponderModel final : public PeripheralModel {
 public:
  ResponderModel(const nlohmann::json& model, const nlohmann::json& peripheral) {
    for (const auto& g : peripheral.value("gatt", nlohmann::json::array())) {
      for (const auto& c : g.value("characteristics", nlohmann::json::array())) {
        if (notify_char_.empty() && (c.value("properties", 0) & 0x30) != 0) notify_char_ = c.value("uuid", "");
      }
    }
    for (const auto& r : model.value("rules", nlohmann::json::array())) {
      Rule rule;
      rule.prefix = hex_field(r, "prefix");
      rule.at = r.value("at", 0u);
      rule.reply = hex_field(r, "reply");
      rule.echo = r.value("echo", false);
      rule.char_uuid = r.value("char", notify_char_);
      rule.delay_ms = r.value("delayMs", 0);
      rules_.push_back(std::move(rule));
    }
  }

  void attach(ModelHost& host) override { host_ = &host; }

  std::optional<std::string> on_write(const std::string& char_uuid, std::span<const std::uint8_t> value,
                                      bool with_response) override {
    for (const auto& rule : rules_) {
      if (value.size() < rule.at + rule.prefix.size() ||
          !std::equal(rule.prefix.begin(), rule.prefix.end(), value.begin() + static_cast<std::ptrdiff_t>(rule.at))) {
        continue;
      }
      Bytes reply = rule.reply;
      if (rule.echo && value.size() > 1) {
        if (reply.size() < 2) reply.resize(2);
        reply[1] = value[1];
      }
      if (rule.delay_ms > 0) {
        host_->schedule(std::chrono::milliseconds(rule.delay_ms),
                        [host = host_, ch = rule.char_uuid, reply] { host->notify(ch, reply); });
      } else {
        host_->notify(rule.char_uuid, std::move(reply));
      }
      break;
    }
    return std::nullopt;
  }

  nlohmann::json control(const nlohmann::json& request) override {
    throw std::invalid_argument("the responder takes no requests");
  }

 private:
  struct Rule {
    Bytes prefix;
    std::size_t at = 0;  // where in the write the prefix is looked for
    Bytes reply;
    bool echo = false;
    std::string char_uuid;
    int delay_ms = 0;
  };
  ModelHost* host_ = nullptr;
  std::string notify_char_;
  std::vector<Rule> rules_;
};

}  // namespace

// Registered by the simulator itself (see simulator.cpp), so that it is never dropped by the
// linker.
std::unique_ptr<PeripheralModel> make_responder(const nlohmann::json& model, const nlohmann::json& peripheral) {
  return std::make_unique<ResponderModel>(model, peripheral);
}

}  // namespace vradio
