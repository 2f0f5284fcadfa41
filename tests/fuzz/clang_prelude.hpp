// Included first (-include) when the fuzz targets are built with clang 14 against libstdc++ 12. That pairing has no
// usable <expected>: libstdc++ enables it only for compilers with full C++20 concepts, and its destructors rely on
// conditionally trivial special members, which clang 14 lacks. This header stands in for it with the subset the
// reading engine uses, and keeps the real header from being included afterwards. Only the fuzz build sees it.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

// Defining the guard macro that libstdc++'s <expected> tests makes that header expand to nothing
// when it is included later.
#define _GLIBCXX_EXPECTED 1

namespace std {

template <class E>
class unexpected {
 public:
  // The constraint sends an argument that is already this unexpected to the copy or move
  // constructor instead of wrapping it again. It also admits only arguments that E can be
  // constructed from.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& g) : e_(std::forward<G>(g)) {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  // The rvalue form moves the error out, which lets expected's constructor from an rvalue
  // unexpected take it without a copy.
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// The guide deduces E from the argument by value, so unexpected(std::string("x")) is an
// unexpected<std::string>.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // An explicit default constructor keeps a bare {} from converting into the tag.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// value() throws this when it holds an error; it keeps no copy of the error, only a fixed message.
template <class E>
class bad_expected_access : public exception {
 public:
  const char* what() const noexcept override { return "bad expected access"; }
};

namespace expected_detail {
// Val and Err give the variant two distinct alternatives even when T and E are the same type, so
// index 0 always means a value and index 1 an error.
template <class T>
struct Val {
  T v;
};
template <class E>
struct Err {
  E e;
};
// The converting constructor uses this to refuse an unexpected, so it reaches the error
// constructors instead.
template <class T>
struct is_unexpected : false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : true_type {};
}  // namespace expected_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // A default-constructed expected holds a value-initialised T.
  constexpr expected()
    requires is_default_constructible_v<T>
      : s_(in_place_index<0>, expected_detail::Val<T>{T()}) {}
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !expected_detail::is_unexpected<remove_cvref_t<U>>::value &&
             !is_same_v<remove_cvref_t<U>, in_place_t> && is_constructible_v<T, U>)
  constexpr expected(U&& v) : s_(in_place_index<0>, expected_detail::Val<T>{T(std::forward<U>(v))}) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : s_(in_place_index<1>, expected_detail::Err<E>{E(u.error())}) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : s_(in_place_index<1>, expected_detail::Err<E>{E(std::move(u).error())}) {}
  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a) : s_(in_place_index<0>, expected_detail::Val<T>{T(std::forward<A>(a)...)}) {}

  // The whole state is the variant's index: 0 for a value, 1 for an error.
  constexpr bool has_value() const noexcept { return s_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // No check is made: on an error, std::get throws bad_variant_access rather than
  // bad_expected_access.
  constexpr T& operator*() & { return get<0>(s_).v; }
  constexpr const T& operator*() const& { return get<0>(s_).v; }
  constexpr T&& operator*() && { return std::move(get<0>(s_).v); }
  constexpr T* operator->() { return &get<0>(s_).v; }
  constexpr const T* operator->() const { return &get<0>(s_).v; }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>();
    return **this;
  }
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>();
    return **this;
  }
  // On a value, get<1> throws bad_variant_access.
  constexpr E& error() & { return get<1>(s_).e; }
  constexpr const E& error() const& { return get<1>(s_).e; }
  constexpr E&& error() && { return std::move(get<1>(s_).e); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  variant<expected_detail::Val<T>, expected_detail::Err<E>> s_;
};

// The void case keeps a monostate where the value would be, so a default-constructed one means
// success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() : s_(in_place_index<0>) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : s_(in_place_index<1>, expected_detail::Err<E>{E(u.error())}) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : s_(in_place_index<1>, expected_detail::Err<E>{E(std::move(u).error())}) {}

  constexpr bool has_value() const noexcept { return s_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Dereferencing does nothing and does not check for an error.
  constexpr void operator*() const noexcept {}
  constexpr E& error() & { return get<1>(s_).e; }
  constexpr const E& error() const& { return get<1>(s_).e; }
  constexpr E&& error() && { return std::move(get<1>(s_).e); }

 private:
  variant<monostate, expected_detail::Err<E>> s_;
};

}  // namespace std
