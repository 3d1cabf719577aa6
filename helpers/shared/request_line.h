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

// Cuts the request line out of the bytes of standard input as they arrive, whatever reads they come
// in: everything up to the first "\n". The line is refused as soon as it is known to be longer than
// its limit (it may hold the limit and then a "\r\n"), so an overlong or endless line is answered
// without waiting for its end, and no more than the limit and one byte is ever kept.
class RequestLineCutter {
 public:
  explicit RequestLineCutter(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Takes the bytes of one read; returns how many of them belong to the request: up to and with
  // its "\n", or up to the byte that made it too long. Takes nothing once done().
  std::size_t take(std::string_view bytes);
  // The line has ended or has been refused: no further byte is needed.
  bool done() const { return state_ != State::reading; }
  // The outcome, once done() or at the end of the input: the line without its "\n" or "\r\n" (text
  // that the end of the input cuts off is the line as it stands, a "\r" at its end included); an
  // error for a line that is too long, or for an input that ended before any byte.
  RequestResult<std::string> finish();

 private:
  enum class State { reading, ended, tooLong };
  std::size_t maxBytes_;
  std::string line_;
  State state_ = State::reading;
};

struct RequestLineProtocol {
  // No request comes near this; a longer line is refused as soon as it passes the limit.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Reads the request line from `fd` in blocks, with RequestLineCutter: the line without its line
  // end, refused as soon as it passes `maxBytes`. Input that fails before the line is whole is an
  // error. A seekable input is left right after what the cutter took; on a pipe the rest of the
  // last block goes with the line (the one-request programs read nothing after their line, or only
  // watch for the end of the input).
  static RequestResult<std::string> readLine(int fd, std::size_t maxBytes = kMaxLineBytes);

  // The line as a JSON object (UTF-8; a parse failure or another top level is an error).
  static RequestResult<RequestFields> parse(std::string_view line);
};

// A path from a request names its file only up to a U+0000: the system takes it as text ended by
// that character, and would act on another file than the one asked for. Such a path is refused;
// `key` names it in the error.
RequestResult<void> checkRequestPath(std::string_view path, std::string_view key);

// Writes one answer line (compact JSON and "\n") to `stream` with one write and a flush. Returns
// false, writing nothing, when the object cannot be written as a line (not an object, a number that
// is not finite, text that is not UTF-8). Errors of the write itself are not looked at.
bool writeKindResultLine(const nlohmann::json& line, std::FILE* stream = stdout);

}  // namespace ring::helpers
