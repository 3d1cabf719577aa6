/*
 * Decodes the one JSON request of a one-shot helper and writes its answers. readLine feeds blocks
 * from readAvailable into a RequestLineCutter, which stops once the line ends or passes its limit.
 * finish then gives the line or an error. parse makes that line a RequestFields, whose accessors
 * look up keys one at a time, with integer fields going through wholeNumber.
 */
#include "helpers/shared/request_line.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unistd.h>
#include <vector>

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
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values, and a uint64 above INT64_MAX read as int64 would wrap.
  if (value.is_number_unsigned()) {
    number = static_cast<long double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<long double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN, infinities and fractions are refused: 2.0 passes as 2, and 2.5 returns nothing.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    number = d;
  } else {
    return std::nullopt;
  }
  // Compared in long double, so -1 against the unsigned range [0, 4294967295] fails here rather
  // than wrapping in a later cast.
  if (number < lo || number > hi) return std::nullopt;
  return number;
}

}  // namespace

const nlohmann::json* RequestFields::find(const char* key) const {
  const auto it = object_.find(key);
  // Null counts as absent, which is what lets the optional accessors accept it.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

RequestResult<std::string> RequestFields::requiredString(const char* key) const {
  // A direct lookup, unlike find(): a null value here is a wrong type, not a missing key.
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

std::size_t RequestLineCutter::take(std::string_view bytes) {
  if (done()) return 0;
  const std::size_t newline = bytes.find('\n');
  const std::string_view text = bytes.substr(0, newline);
  // The line may hold maxBytes_ bytes, and one more when that one is the "\r" of a "\r\n".
  const std::size_t room = maxBytes_ + 1 - line_.size();
  line_.append(text.substr(0, room));
  std::size_t used = std::min(text.size(), room);
  // Past the limit with a last byte other than "\r": too long, and used already counts that byte.
  if (line_.size() > maxBytes_ && line_.back() != '\r') {
    state_ = State::tooLong;
  } else if (text.size() > room) {
    // A byte after a "\r" past the limit: that "\r" ended nothing.
    state_ = State::tooLong;
    // Only reachable with line_ already full at maxBytes_ + 1, so room is 0 and the one offending
    // byte is counted.
    ++used;
  } else if (newline != std::string_view::npos) {
    // Worked case with maxBytes 4 and "abcd\r\n": room is 5, so line_ becomes "abcd\r" and used is
    // 5. The "\r" keeps it out of the first branch, and this branch pops it and counts the "\n",
    // returning 6 with the line "abcd".
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    state_ = line_.size() > maxBytes_ ? State::tooLong : State::ended;
    ++used;
  }
  // A refused line frees its buffer, so an overlong request holds no memory once it is refused.
  if (state_ == State::tooLong) {
    line_.clear();
    line_.shrink_to_fit();
  }
  return used;
}

RequestResult<std::string> RequestLineCutter::finish() {
  if (state_ == State::tooLong) return Err(RequestError{"request line too long"});
  if (state_ == State::reading) {
    if (line_.empty()) return Err(RequestError{"standard input ended before a request line"});
    // A "\r" is stripped only before the "\n"; the end of the input keeps it.
    if (line_.size() > maxBytes_) return Err(RequestError{"request line too long"});
  }
  // Marks the cutter done, so take() accepts nothing further.
  state_ = State::ended;
  return std::move(line_);
}

RequestResult<std::string> RequestLineProtocol::readLine(int fd, std::size_t maxBytes) {
  constexpr std::size_t kBlockBytes = 64 * 1024;
  RequestLineCutter cutter(maxBytes);
  // The cutter is done within maxBytes + 2 bytes: a larger block would only read ahead.
  std::vector<char> block(std::min(kBlockBytes, maxBytes + 2));
  // For example, maxBytes 10 gives a 12-byte block, while the default 1 MiB limit is capped at 64
  // KiB.
  while (!cutter.done()) {
    const ReadResult read = readAvailable(fd, block.data(), block.size());
    if (read.outcome == ReadOutcome::error) {
      return Err(RequestError{"standard input cannot be read (errno " + std::to_string(read.error) + ")"});
    }
    // End of input is not an error here; finish() decides between the partial line and the
    // empty-input error.
    if (read.outcome == ReadOutcome::end) break;
    const std::size_t used = cutter.take(std::string_view(block.data(), read.size));
    // Where the input can seek, what follows the request stays unread; a pipe fails here (ESPIPE).
    if (used < read.size) (void)::lseek(fd, -static_cast<off_t>(read.size - used), SEEK_CUR);
  }
  return cutter.finish();
}

RequestResult<RequestFields> RequestLineProtocol::parse(std::string_view line) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Err(RequestError{"request line is not JSON"});
  if (!parsed.is_object()) return Err(RequestError{"request line is not a JSON object"});
  return RequestFields(std::move(parsed));
}

RequestResult<void> checkRequestPath(std::string_view path, std::string_view key) {
  // Any U+0000 anywhere in the path refuses it; nothing else about the path is checked.
  if (path.find('\0') != std::string_view::npos) {
    return Err(RequestError{"the path in \"" + std::string(key) + "\" holds U+0000"});
  }
  return Ok{};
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
