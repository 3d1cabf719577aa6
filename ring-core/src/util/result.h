// Result<T, E>: a value or an error, the return type of every fallible operation.
//
// Errors are values: domain failures are returned, never thrown, and never cross a module
// boundary as exceptions. `Result<void, E>` carries only the error side.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ring {

template <class E>
struct Err {
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : e_(E(std::move(e.error))) {}  // NOLINT

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(e_); return *e_; }
  const E& error() const& { assert(e_); return *e_; }
  E&& error() && { assert(e_); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// Error propagation, the one way to pass a failure up:
//   RING_TRY(name, expr);    a Result into the local `name`; on failure, returns its error
//   RING_CHECK(expr);        the same for a Result whose value is not needed
//   RING_CO_TRY(name, expr); RING_CO_CHECK(expr);   the same in a coroutine (co_return); `expr`
//                            may co_await
//   RING_TRY_MAP(name, expr, map); RING_CHECK_MAP(expr, map);
//   RING_CO_TRY_MAP(name, expr, map); RING_CO_CHECK_MAP(expr, map);
//                            the same, passing up `map(error)`: for a failure that changes type
//                            through a function rather than a constructor
// The enclosing function's error type is built from the failed Result's error (Result's
// converting constructor), so a RingError passes into a Result of RingError, a TransportError
// into one of a type constructible from it, and so on.
#define RING_TRY(name, expr) \
  auto name = (expr);        \
  if (!name) return ::ring::Err { std::move(name).error() }
#define RING_CO_TRY(name, expr) \
  auto name = (expr);           \
  if (!name) co_return ::ring::Err { std::move(name).error() }
#define RING_CHECK(expr)                                                      \
  do {                                                                        \
    auto ring_checked_ = (expr);                                              \
    if (!ring_checked_) return ::ring::Err { std::move(ring_checked_).error() }; \
  } while (false)
#define RING_CO_CHECK(expr)                                                      \
  do {                                                                           \
    auto ring_checked_ = (expr);                                                 \
    if (!ring_checked_) co_return ::ring::Err { std::move(ring_checked_).error() }; \
  } while (false)
#define RING_TRY_MAP(name, expr, map) \
  auto name = (expr);                 \
  if (!name) return ::ring::Err { map(std::move(name).error()) }
#define RING_CO_TRY_MAP(name, expr, map) \
  auto name = (expr);                    \
  if (!name) co_return ::ring::Err { map(std::move(name).error()) }
#define RING_CHECK_MAP(expr, map)                                                        \
  do {                                                                                   \
    auto ring_checked_ = (expr);                                                         \
    if (!ring_checked_) return ::ring::Err { map(std::move(ring_checked_).error()) };    \
  } while (false)
#define RING_CO_CHECK_MAP(expr, map)                                                     \
  do {                                                                                   \
    auto ring_checked_ = (expr);                                                         \
    if (!ring_checked_) co_return ::ring::Err { map(std::move(ring_checked_).error()) }; \
  } while (false)

// The success value of a Result<void, E>.
struct Ok {
  template <class E>
  operator Result<void, E>() const { return {}; }  // NOLINT
};
inline constexpr Ok ok_v{};

}  // namespace ring
