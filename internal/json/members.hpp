// Member tables: a record states its JSON shape once, as data, and the writer, the reader and
// the validator all work from that one table.
//
// A record declares its table with a constexpr function found by argument-dependent lookup,
// next to the record in the record's own namespace:
//
//   struct CreatePostPayload {
//     std::string Title;
//     std::optional<std::vector<std::string>> Tags;
//   };
//   constexpr auto JsonMembers(json::Tag<CreatePostPayload>) {
//     return json::Record<CreatePostPayload>(
//         "CreatePostPayload",
//         json::Field("Title", "title", &CreatePostPayload::Title, "required,max=100"),
//         json::Field("Tags", "tags", &CreatePostPayload::Tags, "required,max=100"));
//   }
//
// A member declared without a JSON name (json::Field("ID", &User::ID)) uses its declared name
// on the wire. Tables are evaluated at compile time, so a malformed rule list or a JSON name
// that would need escaping fails the build instead of a request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace json {

template <class T>
struct Tag {
  using type = T;
};

enum class RuleKind : std::uint8_t { kRequired, kOmitEmpty, kMax };

struct Rule {
  RuleKind kind = RuleKind::kRequired;
  std::string_view name;  // as written, without the parameter: "required", "max"
  std::int64_t param = 0;
};

// A member's rules in the order written ("required,max=100").
struct Rules {
  static constexpr std::size_t kCapacity = 4;
  std::array<Rule, kCapacity> items{};
  std::size_t size = 0;

  constexpr const Rule* begin() const noexcept { return items.data(); }
  constexpr const Rule* end() const noexcept { return items.data() + size; }
  constexpr bool empty() const noexcept { return size == 0; }
};

namespace detail {

constexpr std::int64_t ParseRuleParam(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) throw std::invalid_argument("json: bad rule parameter");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw std::invalid_argument("json: bad rule parameter");
    value = value * 10 + (c - '0');
  }
  return value;
}

constexpr Rule ParseRule(std::string_view text) {
  const auto eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  if (name == "required" && eq == std::string_view::npos) return {RuleKind::kRequired, name, 0};
  if (name == "omitempty" && eq == std::string_view::npos) return {RuleKind::kOmitEmpty, name, 0};
  if (name == "max" && eq != std::string_view::npos) {
    return {RuleKind::kMax, name, ParseRuleParam(text.substr(eq + 1))};
  }
  throw std::invalid_argument("json: unknown validation rule");
}

// JSON names are written without escaping, so they must not need any.
constexpr bool IsPlainName(std::string_view name) noexcept {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return !name.empty();
}

}  // namespace detail

// "required,max=100" → {required, max(100)}; an empty text has no rules.
constexpr Rules ParseRules(std::string_view text) {
  Rules rules;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (rules.size == Rules::kCapacity) throw std::invalid_argument("json: too many rules");
    rules.items[rules.size++] = detail::ParseRule(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return rules;
}

template <class R, class M>
struct Member {
  using Record = R;
  using Type = M;

  std::string_view name;       // declared name: validation messages use it
  std::string_view json_name;  // name on the wire
  M R::*ptr;
  Rules rules;
};

template <class R, class M>
constexpr Member<R, M> Field(std::string_view name, std::string_view json_name, M R::*ptr,
                             std::string_view rules = {}) {
  if (!detail::IsPlainName(json_name)) throw std::invalid_argument("json: bad member name");
  return Member<R, M>{name, json_name, ptr, ParseRules(rules)};
}

// A member without a JSON name of its own: it is written under its declared name.
template <class R, class M>
constexpr Member<R, M> Field(std::string_view name, M R::*ptr, std::string_view rules = {}) {
  return Field(name, name, ptr, rules);
}

template <class R, class... Ms>
struct RecordInfo {
  using Type = R;
  std::string_view name;
  std::tuple<Member<R, Ms>...> members;

  static constexpr std::size_t size = sizeof...(Ms);
};

template <class R, class... Ms>
constexpr RecordInfo<R, Ms...> Record(std::string_view name, Member<R, Ms>... members) {
  return RecordInfo<R, Ms...>{name, std::tuple<Member<R, Ms>...>{members...}};
}

// A type with a member table.
template <class T>
concept Recorded = requires {
  JsonMembers(Tag<T>{});
};

// The member table of T, evaluated once at compile time.
template <Recorded T>
inline constexpr auto kRecordOf = JsonMembers(Tag<T>{});

// Calls f(member) for each member in declaration order.
template <class Info, class F>
constexpr void ForEachMember(const Info& info, F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, info.members);
}

}  // namespace json
