// The one-request protocol of the one-shot helpers: one JSON request line on standard input,
// decoded into a typed record, answered by "kind" lines on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ring-core/src/util/result.h"

namespace ring::helpers {

// Why a request could not be read or decoded. None of these is a media or storage failure.
struct RequestError {
  std::string message;
};

template <class T>
using RequestResult = Result<T, RequestError>;

// The fields of one request object, read with keyed decoding: keys the record does not know are
// never looked at; a required key must be present with a value of its type; an optional key may
// be absent or null. Integers take any JSON number with a whole value in the field's range (2.0
// is 2; 2.5, a negative number for an unsigned field, booleans and strings are wrong types).
class RequestFields {
 public:
  explicit RequestFields(nlohmann::json object) : object_(std::move(object)) {}

  RequestResult<std::string> requiredString(const char* key) const;
  RequestResult<std::optional<std::string>> optionalString(const char* key) const;
  RequestResult<std::optional<double>> optionalDouble(const char* key) const;
  RequestResult<std::optional<std::uint32_t>> optionalUint32(const char* key) const;
  RequestResult<std::optional<std::int64_t>> optionalInt64(const char* key) const;
  // A required key whose value is a JSON object (null is a wrong type), as fields of its own.
  RequestResult<RequestFields> requiredObject(const char* key) const;

 private:
  const nlohmann::json* find(const char* key) const;  // null when absent or JSON null
  nlohmann::json object_;
};

struct RequestLineProtocol {
  // No request comes near this; a longer line is refused without being kept in memory.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Reads the request line from `fd`, a byte at a time so that nothing after the line is consumed
  // (a program may go on watching its input). The line ends at the first "\n"; that "\n", or a
  // "\r\n", is stripped. Text that the end of the input cuts off is the line as it stands. Input
  // that ends (or fails) before any byte, or a line longer than `maxBytes`, is an error.
  static RequestResult<std::string> readLine(int fd, std::size_t maxBytes = kMaxLineBytes);

  // As readLine, but reading stops as soon as the line is known to be longer than `maxBytes`
  // (at most `maxBytes` bytes and a "\r\n" are read), so an endless line is refused without
  // waiting for its end. The rest of the overlong line stays unread.
  static RequestResult<std::string> readLineAtMost(int fd, std::size_t maxBytes);

  // The line without its "\n" or "\r\n" ending (a lone "\r" stays).
  static std::string_view stripLineEnd(std::string_view line);

  // The line as a JSON object (UTF-8; a parse failure or another top level is an error).
  static RequestResult<RequestFields> parse(std::string_view line);
};

// Writes one answer line (compact JSON and "\n") to `stream` with one write and a flush. Returns
// false, writing nothing, when the object cannot be written as a line (not an object, a number that
// is not finite, text that is not UTF-8). Errors of the write itself are not looked at.
bool writeKindResultLine(const nlohmann::json& line, std::FILE* stream = stdout);

}  // namespace ring::helpers
