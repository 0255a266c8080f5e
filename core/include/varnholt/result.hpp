/*
 * Carries either a value or an error text, so callers test ok() before they read value() or
 * error(). Values and Error both convert implicitly, which lets a function return its result or
 * make_error(...) directly. The general form keeps the two in a variant; the form for void has no
 * value and keeps a flag beside the text.
 */
#pragma once
// Failures are values: an operation yields its result or an error text.
#include <string>
#include <utility>
#include <variant>

namespace varnholt {

struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class Result {
public:
    // Only for frameworks that need a default (co_spawn on an exception path).
    Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Needs ok(): on a failed result std::get throws std::bad_variant_access.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    [[nodiscard]] const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.text)), failed_(true) {}

    [[nodiscard]] bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    std::string error_;
    // Kept apart from the text, so an error with an empty text still counts as a failure.
    bool failed_ = false;
};

}  // namespace varnholt
