// Construction, copy and move of a std::variant with very many alternatives (the command and the
// reply vocabularies), for the one source file that compiles them.
//
// std::variant compiles its copy, move and destruction as a dispatch over every alternative, and
// each arm constructs through the alternatives before it: with a hundred alternatives that costs
// every file that copies or moves one seconds of compile time (tens of seconds under the
// sanitizers). A type that holds such a variant declares its special members in its header,
// defines them in one source file with these helpers, and builds every variant through `take`,
// so that the per-alternative construction is instantiated once.
//
//   CommandRequest::CommandRequest(const CommandRequest& other)
//       : command_(wide_variant::copy_of(other.command_)) {}
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace ring::wide_variant {

// A variant holding alternative I, moved out of `*alternative`.
template <class Variant, std::size_t I>
Variant take(void* alternative) {
  using Alternative = std::variant_alternative_t<I, Variant>;
  return Variant(std::in_place_index<I>, std::move(*static_cast<Alternative*>(alternative)));
}

// A variant holding a copy of alternative I at `alternative`.
template <class Variant, std::size_t I>
Variant copy(const void* alternative) {
  using Alternative = std::variant_alternative_t<I, Variant>;
  Alternative copied = *static_cast<const Alternative*>(alternative);
  return take<Variant, I>(&copied);
}

template <class Variant, std::size_t... I>
constexpr std::array<Variant (*)(void*), sizeof...(I)> take_table(std::index_sequence<I...>) {
  return {&take<Variant, I>...};
}
template <class Variant, std::size_t... I>
constexpr std::array<Variant (*)(const void*), sizeof...(I)> copy_table(std::index_sequence<I...>) {
  return {&copy<Variant, I>...};
}

// By index: take<Variant, I> and copy<Variant, I>.
template <class Variant>
inline constexpr auto kTake = take_table<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
template <class Variant>
inline constexpr auto kCopy = copy_table<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

// The address of the variant's alternative.
template <class Variant>
const void* active(const Variant& v) {
  return std::visit([](const auto& alternative) -> const void* { return std::addressof(alternative); }, v);
}

// A variant holding `from`'s alternative, moved out of it.
template <class Variant>
Variant take_from(Variant& from) {
  return kTake<Variant>[from.index()](const_cast<void*>(active(from)));
}

template <class Variant>
Variant copy_of(const Variant& from) {
  return kCopy<Variant>[from.index()](active(from));
}

// Replaces `to`'s alternative with `from`'s, moved out of it. Moving never throws (checked), so
// `to` is never left empty. (Placement new from the returned variant, not std::construct_at,
// which would move it through std::variant's own move constructor.)
template <class Variant>
void move_assign(Variant& to, Variant& from) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<Variant>);
  if (&to == &from) return;
  std::destroy_at(std::addressof(to));
  ::new (static_cast<void*>(std::addressof(to))) Variant(take_from(from));
}

}  // namespace ring::wide_variant
