// A value or an error: the return type of every fallible operation.
// Shaped like C++23's std::expected so it can be swapped for it later.
#pragma once

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// Marks a value as an error, so that Expected can tell the two apart even when the value and error
// types are the same or convert into each other.
template <class E>
class Unexpected {
public:
    constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
    constexpr E& error() & { return error_; }
    constexpr const E& error() const& { return error_; }
    // Only an rvalue wrapper gives its error up for moving; on a named wrapper, error() yields an
    // lvalue and the caller must move it explicitly.
    constexpr E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Decaying the type makes the wrapper own its error: an lvalue argument is copied, an rvalue is
// moved, and no reference to the caller's object is kept.
template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Holds the value at variant index 0 and the error at index 1. Everything selects by index rather
// than by type, so T and E may be the same type.
template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    // A default-made object is a success holding a value-initialised T, for example false for
    // bool; it is not an empty state.
    constexpr Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // Lets a function return a plain value. The exclusions keep this greedy template from taking
    // over copies of Expected itself and wrapped errors, which have constructors of their own.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    constexpr Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // Accepts an error of another type as long as E can be built from it. The wrapper is taken by
    // value, so moving out of it does not touch the caller's object.
    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Calling this on an error is a caller's mistake: the assertion stops it, and where assertions
    // are compiled out std::get throws std::bad_variant_access.
    constexpr T& value() & { assert(has_value()); return std::get<0>(v_); }
    constexpr const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    constexpr T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    // Inside an rvalue member function `*this` is still an lvalue, so it is moved again to reach
    // the overload that gives the value away.
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    constexpr E& error() & { assert(!has_value()); return std::get<1>(v_); }
    constexpr const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    constexpr E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    // Returns a copy of the held value, leaving this object unchanged. The fallback argument is
    // evaluated by the caller even when it is not needed.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Maps the error, keeping the value.
    template <class F>
    constexpr auto map_error(F&& f) && -> Expected<T, std::invoke_result_t<F, E&&>> {
        // `f` does not run on success; the value is moved into the new Expected, which has the
        // same T but the error type that `f` returns.
        if (has_value()) return std::move(*this).value();
        return Unexpected(std::forward<F>(f)(std::move(*this).error()));
    }

private:
    std::variant<T, E> v_;
};

namespace detail {

// The error of Expected<void, E> in a union whose lifetime Expected manages: only an error that exists is
// copied. (A variant or optional of a small, trivially copyable error is copied as raw bytes, the absent
// error's included, which g++ 12 reports as maybe-uninitialised inside coroutines.) Trivially
// destructible when E is; chosen by specialisation because clang 14 lacks constrained destructors.
template <class E, bool = std::is_trivially_destructible_v<E>>
struct VoidExpectedStorage {
    // Starts with no union member alive; `has_error_` alone tells whether `error_` may be read.
    constexpr VoidExpectedStorage() noexcept {}
    union {
        E error_;
    };
    bool has_error_ = false;
};

// For an E whose destructor does real work. Copying is deleted because the storage cannot be
// copied blindly; Expected default-constructs it and then builds the error itself if there is one.
template <class E>
struct VoidExpectedStorage<E, false> {
    constexpr VoidExpectedStorage() noexcept {}
    VoidExpectedStorage(const VoidExpectedStorage&) = delete;
    VoidExpectedStorage& operator=(const VoidExpectedStorage&) = delete;
    constexpr ~VoidExpectedStorage() {
        // Without the flag check, a success would run E's destructor on memory where no E was ever
        // built.
        if (has_error_) std::destroy_at(std::addressof(error_));
    }
    union {
        E error_;
    };
    bool has_error_ = false;
};

}  // namespace detail

// Success carries no data, so the whole state is the flag plus an error that exists only while the
// flag is set. Each change must keep the two in step.
template <class E>
class [[nodiscard]] Expected<void, E> : private detail::VoidExpectedStorage<E> {
    using detail::VoidExpectedStorage<E>::error_;
    using detail::VoidExpectedStorage<E>::has_error_;

public:
    using value_type = void;
    using error_type = E;

    constexpr Expected() noexcept {}
    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr Expected(Unexpected<G> u) {
        std::construct_at(std::addressof(error_), std::move(u.error()));
        // Set only after construction: if E's constructor throws, the base is destroyed with the
        // flag still false and does not touch the unbuilt error.
        has_error_ = true;
    }

    constexpr Expected(const Expected& other) requires std::is_copy_constructible_v<E> {
        if (other.has_error_) {
            std::construct_at(std::addressof(error_), other.error_);
            has_error_ = true;
        }
    }
    constexpr Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>)
        requires std::is_move_constructible_v<E> {
        if (other.has_error_) {
            // The source keeps its flag and a moved-from error, which its own destructor still
            // destroys; it does not turn into a success.
            std::construct_at(std::addressof(error_), std::move(other.error_));
            has_error_ = true;
        }
    }
    constexpr Expected& operator=(const Expected& other)
        requires(std::is_copy_constructible_v<E> && std::is_copy_assignable_v<E>) {
        assign(other.has_error_, other.error_);
        return *this;
    }
    constexpr Expected& operator=(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<E> &&
                                                             std::is_nothrow_move_assignable_v<E>)
        requires(std::is_move_constructible_v<E> && std::is_move_assignable_v<E>) {
        assign(other.has_error_, std::move(other.error_));
        return *this;
    }

    constexpr bool has_value() const noexcept { return !has_error_; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const { assert(has_value()); }

    // Unlike the variant-based form, nothing but the assertion guards this access, so callers must
    // test has_value() first.
    constexpr E& error() & { assert(!has_value()); return error_; }
    constexpr const E& error() const& { assert(!has_value()); return error_; }
    constexpr E&& error() && { assert(!has_value()); return std::move(error_); }

    template <class F>
    constexpr auto map_error(F&& f) && -> Expected<void, std::invoke_result_t<F, E&&>> {
        if (has_value()) return {};
        return Unexpected(std::forward<F>(f)(std::move(*this).error()));
    }

private:
    // `error` is read only when `has_error` says it exists.
    template <class G>
    constexpr void assign(bool has_error, G&& error) {
        // Old and new state give four cases: both errors, assign; only the new one, construct in
        // place; only the old one, destroy; neither, do nothing. Assigning to an error that was
        // never built, or building over a live one, would break E's lifetime.
        if (has_error_ && has_error) {
            error_ = std::forward<G>(error);
        } else if (has_error) {
            std::construct_at(std::addressof(error_), std::forward<G>(error));
            has_error_ = true;
        } else if (has_error_) {
            // Ends the error's lifetime before the flag is cleared, since the storage destructor
            // will skip it from then on.
            std::destroy_at(std::addressof(error_));
            has_error_ = false;
        }
    }
};

}  // namespace support
