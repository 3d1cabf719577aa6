#include "helpers/shared/line_protocol.h"

#include <chrono>
#include <cmath>

namespace ring::helpers {

namespace {

// True when every number in the value is finite (strings, booleans, integers and null always are).
bool allNumbersFinite(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : value) {
        if (!allNumbersFinite(item)) return false;
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<HelperCommand> parseHelperCommand(std::string_view line) {
  nlohmann::json parsed = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) return std::nullopt;
  HelperCommand command;
  command.type = type->get<std::string>();
  command.body = std::move(parsed);
  return command;
}

std::int64_t helperTimestampMs() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::int64_t>(seconds * 1000.0);
}

std::optional<std::string> encodeHelperEvent(const HelperEvent& event) {
  if (!event.is_object() || !allNumbersFinite(event)) return std::nullopt;
  std::string line;
  try {
    // Strict: a string that is not valid UTF-8 makes the whole event unwritable.
    line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  line.push_back('\n');
  return line;
}

void LineWriter::write(const HelperEvent& event) const {
  const auto line = encodeHelperEvent(event);
  if (!line) return;
  // The lock keeps the line and its flush together; errors of the write are not looked at.
  ::flockfile(stream_);
  std::fwrite(line->data(), 1, line->size(), stream_);
  std::fflush(stream_);
  ::funlockfile(stream_);
}

void emit(const HelperEvent& event) { LineWriter(stdout).write(event); }

}  // namespace ring::helpers
