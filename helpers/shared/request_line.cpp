#include "helpers/shared/request_line.h"

#include <cmath>
#include <limits>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/read_input.h"

namespace ring::helpers {

namespace {

RequestError wrongType(const char* key, const char* expected) {
  return RequestError{std::string("key \"") + key + "\" is not " + expected};
}

// A whole number in [lo, hi] from any JSON number, or nothing.
std::optional<long double> wholeNumber(const nlohmann::json& value, long double lo, long double hi) {
  long double number = 0;
  if (value.is_number_unsigned()) {
    number = static_cast<long double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<long double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    number = d;
  } else {
    return std::nullopt;
  }
  if (number < lo || number > hi) return std::nullopt;
  return number;
}

}  // namespace

const nlohmann::json* RequestFields::find(const char* key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

RequestResult<std::string> RequestFields::requiredString(const char* key) const {
  const auto it = object_.find(key);
  if (it == object_.end()) return Err(RequestError{std::string("key \"") + key + "\" is missing"});
  if (!it->is_string()) return Err(wrongType(key, "a string"));
  return it->get<std::string>();
}

RequestResult<std::optional<std::string>> RequestFields::optionalString(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return Err(wrongType(key, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

RequestResult<std::optional<double>> RequestFields::optionalDouble(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::optional<double>();
  if (!value->is_number()) return Err(wrongType(key, "a number"));
  return std::optional<double>(value->get<double>());
}

RequestResult<std::optional<std::uint32_t>> RequestFields::optionalUint32(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::optional<std::uint32_t>();
  const auto number = wholeNumber(*value, 0, std::numeric_limits<std::uint32_t>::max());
  if (!number) return Err(wrongType(key, "an unsigned 32-bit integer"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*number));
}

RequestResult<std::optional<std::int64_t>> RequestFields::optionalInt64(const char* key) const {
  const auto* value = find(key);
  if (value == nullptr) return std::optional<std::int64_t>();
  // 2^63 itself is out of range; every double below it converts exactly.
  const auto number = wholeNumber(*value, -9223372036854775808.0L, 9223372036854775807.0L);
  if (!number) return Err(wrongType(key, "a signed 64-bit integer"));
  return std::optional<std::int64_t>(static_cast<std::int64_t>(*number));
}

RequestResult<RequestFields> RequestFields::requiredObject(const char* key) const {
  const auto it = object_.find(key);
  if (it == object_.end()) return Err(RequestError{std::string("key \"") + key + "\" is missing"});
  if (!it->is_object()) return Err(wrongType(key, "an object"));
  return RequestFields(*it);
}

RequestResult<std::string> RequestLineProtocol::readLineAtMost(int fd, std::size_t maxBytes) {
  std::string line;
  for (;;) {
    char byte = 0;
    const ReadResult read = readAvailable(fd, &byte, 1);
    if (read.outcome == ReadOutcome::error) {
      return Err(RequestError{"standard input cannot be read (errno " + std::to_string(read.error) + ")"});
    }
    if (read.outcome == ReadOutcome::end) {
      if (line.empty()) return Err(RequestError{"standard input ended before a request line"});
      break;
    }
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
    line.push_back(byte);
    // One byte past the limit may still be the "\r" of a "\r\n" ending; anything else is too long.
    if (line.size() > maxBytes && (line.size() > maxBytes + 1 || line.back() != '\r')) {
      return Err(RequestError{"request line too long"});
    }
  }
  // A "\r" is stripped only before the "\n"; the end of the input keeps it.
  if (line.size() > maxBytes) return Err(RequestError{"request line too long"});
  return line;
}

RequestResult<std::string> RequestLineProtocol::readLine(int fd, std::size_t maxBytes) {
  std::string line;
  bool tooLong = false;
  for (;;) {
    char byte = 0;
    const ReadResult read = readAvailable(fd, &byte, 1);
    if (read.outcome == ReadOutcome::error) {
      return Err(RequestError{"standard input cannot be read (errno " + std::to_string(read.error) + ")"});
    }
    if (read.outcome == ReadOutcome::end) {
      if (line.empty() && !tooLong) return Err(RequestError{"standard input ended before a request line"});
      break;
    }
    if (byte == '\n') {
      line.push_back(byte);
      break;
    }
    if (tooLong) continue;
    if (line.size() >= maxBytes) {
      tooLong = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(byte);
  }
  if (tooLong) return Err(RequestError{"request line too long"});
  return std::string(stripLineEnd(line));
}

std::string_view RequestLineProtocol::stripLineEnd(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

RequestResult<RequestFields> RequestLineProtocol::parse(std::string_view line) {
  nlohmann::json parsed = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Err(RequestError{"request line is not JSON"});
  if (!parsed.is_object()) return Err(RequestError{"request line is not a JSON object"});
  return RequestFields(std::move(parsed));
}

bool writeKindResultLine(const nlohmann::json& line, std::FILE* stream) {
  const auto encoded = encodeHelperEvent(line);
  if (!encoded) return false;
  ::flockfile(stream);
  std::fwrite(encoded->data(), 1, encoded->size(), stream);
  std::fflush(stream);
  ::funlockfile(stream);
  return true;
}

}  // namespace ring::helpers
