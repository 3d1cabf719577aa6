// JSON forms and debug texts of the ring's replies and records.
//
// The members `serialize()` and `debug_string()` of every reply and record (declared in
// response.h and history.h) are defined in response_json.cpp from one description of each
// record's fields, which gives for every field its debug name, its JSON key and how it is shown.
// This header brings in nlohmann::json for callers that use the JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include "ring-core/src/protocol/history.h"
#include "ring-core/src/protocol/response.h"
