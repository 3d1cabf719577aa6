// The JSON-line protocol that the long-running helper programs speak with the host: commands
// arrive on standard input, events leave on standard output, one compact JSON object per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ring::helpers {

// An event: a JSON object whose key "type" names it. Key order on the line is not part of the
// protocol.
using HelperEvent = nlohmann::json;

// A command line that passed the acceptance rule: a JSON object with a string "type".
struct HelperCommand {
  std::string type;
  nlohmann::json body;  // the whole object, "type" included
};

// Applies the acceptance rule to one line: the line must parse as JSON, the top level must be an
// object and its "type" a string. Anything else gives nothing, and the line is ignored.
std::optional<HelperCommand> parseHelperCommand(std::string_view line);

// Milliseconds since 1970 for the "ts" key: wall-clock seconds as a double, times 1000,
// truncated toward zero.
std::int64_t helperTimestampMs();

// The encoded line for an event ("\n" included), or nothing when the event cannot be written: not
// an object, a non-finite number anywhere in it, or a string that is not valid UTF-8.
std::optional<std::string> encodeHelperEvent(const HelperEvent& event);

// Writes whole lines to one stdio stream. Each line goes out with one write on the locked stream
// followed by a flush, so lines written from several threads never interleave.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* stream) : stream_(stream) {}
  // Writes the event as one line; an event that cannot be encoded is dropped without a trace.
  void write(const HelperEvent& event) const;

 private:
  std::FILE* stream_;
};

// Writes one event line on standard output (see LineWriter).
void emit(const HelperEvent& event);

}  // namespace ring::helpers
