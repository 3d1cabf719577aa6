// ParsedResponse's variant work, compiled once: construction from each kind, copy, move,
// destruction and comparison (see util/wide_variant.h).
#include "ring-core/src/protocol/response.h"

#include "ring-core/src/util/wide_variant.h"

namespace ring {

namespace {

// Folds over every index to check that each alternative's kKind equals its position in the
// variant.
template <std::size_t... I>
constexpr bool kinds_in_order(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(std::variant_alternative_t<I, ParsedResponse::Value>::kKind) == I) && ...);
}
// kind() casts value.index() to ResponseKind, and the constructor below looks up kTake by kind.
// Reordering the enum or the variant on its own therefore stops the build here.
static_assert(kinds_in_order(std::make_index_sequence<kResponseKindCount>{}), "a kind's value is its index");

}  // namespace

ParsedResponse::ParsedResponse() : ParsedResponse(reply::Unknown{}) {}
// The template constructor passes T::kKind with &reply, so the pointer always points at a reply of
// exactly that kind.
ParsedResponse::ParsedResponse(ResponseKind kind, void* reply)
    : value(wide_variant::kTake<Value>[static_cast<std::size_t>(kind)](reply)) {}
ParsedResponse::ParsedResponse(const ParsedResponse& other) : value(wide_variant::copy_of(other.value)) {}
ParsedResponse::ParsedResponse(ParsedResponse&& other) noexcept : value(wide_variant::take_from(other.value)) {}

ParsedResponse& ParsedResponse::operator=(const ParsedResponse& other) {
  // Copies into a temporary and then move-assigns it. The self-check skips a needless copy when an
  // object is assigned to itself.
  if (this != &other) *this = ParsedResponse(other);
  return *this;
}

ParsedResponse& ParsedResponse::operator=(ParsedResponse&& other) noexcept {
  wide_variant::move_assign(value, other.value);
  return *this;
}

ParsedResponse::~ParsedResponse() = default;

bool ParsedResponse::operator==(const ParsedResponse& other) const { return value == other.value; }

}  // namespace ring
