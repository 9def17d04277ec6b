// IsNil: whether a value is absent. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kuv::utils {
namespace is_nil_internal {

template <typename T>
struct Nullable : std::false_type {};
template <typename T, typename D>
struct Nullable<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct Nullable<std::shared_ptr<T>> : std::true_type {};
template <typename R, typename... Args>
struct Nullable<std::function<R(Args...)>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace is_nil_internal

// No value given at all.
constexpr bool IsNil() { return true; }

// True for a null reference of any kind: nullptr itself, a null raw,
// member or smart pointer, an empty std::function, an empty std::optional.
// A value of a kind that cannot be null (a number, a text, a message or
// another record held by value, a container) is never nil.
template <typename T>
constexpr bool IsNil(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<V>) {
    return true;
  } else if constexpr (std::is_pointer_v<V> || std::is_member_pointer_v<V> ||
                       is_nil_internal::Nullable<V>::value) {
    return value == nullptr;
  } else if constexpr (is_nil_internal::IsOptional<V>::value) {
    return !value.has_value();
  } else {
    return false;
  }
}

}  // namespace kuv::utils
