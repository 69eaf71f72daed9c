// Checks a record against the rules of its member table.
//
//   required   fails on an empty text, an absent list, a zero number or time
//   omitempty  an empty or absent value passes, skipping the member's later rules
//   max=N      fails on a text of more than N code points, a list of more than N elements,
//              a number above N
//
// A member's rules apply left to right and the first that fails gives the member's entry,
// "Key: '<Record>.<Member>' Error:Field validation for '<Member>' failed on the '<rule>' tag";
// entries come in member order, one per line. Members are checked by their declared names;
// nested records are not descended into.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "json/members.hpp"
#include "json/utf8.hpp"

namespace json {

namespace detail {

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::same_as<T, core::Time>) {
    return value.IsZero();
  } else if constexpr (std::same_as<T, bool> || std::integral<T>) {
    return value == T{};
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return value.empty();
  }
}

// What max=N compares with N.
template <class T>
std::int64_t MeasuredSize(const T& value) {
  if constexpr (std::integral<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return static_cast<std::int64_t>(utf8::RuneCount(value));
  } else if constexpr (requires { value.has_value(); }) {
    return value.has_value() ? MeasuredSize(*value) : 0;
  } else {
    return static_cast<std::int64_t>(value.size());
  }
}

// The first of `rules` that `value` breaks, or null.
template <class T>
const Rule* FirstBrokenRule(const T& value, const Rules& rules) {
  for (const Rule& rule : rules) {
    switch (rule.kind) {
      case RuleKind::kOmitEmpty:
        if (IsEmptyValue(value)) return nullptr;
        break;
      case RuleKind::kRequired:
        if (IsEmptyValue(value)) return &rule;
        break;
      case RuleKind::kMax:
        if (MeasuredSize(value) > rule.param) return &rule;
        break;
    }
  }
  return nullptr;
}

void AppendValidationEntry(std::string& out, std::string_view record, std::string_view member,
                           std::string_view rule);
void TrimSpace(std::string& text);

}  // namespace detail

class Validator {
 public:
  // Nothing when every rule holds, else an error listing the members that failed.
  template <Recorded T>
  core::Error Struct(const T& value) const {
    constexpr auto& info = kRecordOf<T>;
    std::string text;
    ForEachMember(info, [&](const auto& m) {
      if (const Rule* broken = detail::FirstBrokenRule(value.*m.ptr, m.rules)) {
        detail::AppendValidationEntry(text, info.name, m.name, broken->name);
      }
    });
    if (text.empty()) return {};
    detail::TrimSpace(text);
    return core::Errorf(std::move(text));
  }
};

}  // namespace json
