// A value or an error: the return type of every fallible operation.
// Shaped like C++23's std::expected so it can be swapped for it later.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

template <class E>
class Unexpected {
public:
    constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
    constexpr E& error() & { return error_; }
    constexpr const E& error() const& { return error_; }
    constexpr E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    constexpr Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & { assert(has_value()); return std::get<0>(v_); }
    constexpr const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    constexpr T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    constexpr E& error() & { assert(!has_value()); return std::get<1>(v_); }
    constexpr const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Maps the error, keeping the value.
    template <class F>
    constexpr auto map_error(F&& f) && -> Expected<T, std::invoke_result_t<F, E&&>> {
        if (has_value()) return std::move(*this).value();
        return Unexpected(std::forward<F>(f)(std::move(*this).error()));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr Expected() = default;
    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr Expected(Unexpected<G> u) : err_(std::in_place_index<1>, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return err_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const { assert(has_value()); }

    constexpr E& error() & { assert(!has_value()); return std::get<1>(err_); }
    constexpr const E& error() const& { assert(!has_value()); return std::get<1>(err_); }
    constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(err_)); }

    template <class F>
    constexpr auto map_error(F&& f) && -> Expected<void, std::invoke_result_t<F, E&&>> {
        if (has_value()) return {};
        return Unexpected(std::forward<F>(f)(std::move(*this).error()));
    }

private:
    std::variant<std::monostate, E> err_;
};

}  // namespace support
