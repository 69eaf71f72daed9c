// The JSON reader's second half: storing one complete, syntax-checked value into a record
// through its member table.
//
// - Object members match by JSON name, exactly first, else ignoring letter case (EqualFold).
// - An undeclared member is "json: unknown field <Quote(name)>" (unless ignored).
// - A value of the wrong kind is "json: cannot unmarshal <kind> into <where> of type <type>",
//   <where> being "<Record>.<json name>" for a member and "value" at the top; a number that
//   does not fit an integer is named with its text ("number 1.5").
// - The first such error in document order is the one reported; reading goes on to the end of
//   the value regardless, storing what it can.
// - null leaves texts, integers, times and records as they were and makes optionals, lists and
//   maps absent or empty.
// - In texts, bytes that are not valid UTF-8 and \u escapes of unpaired surrogates become
//   U+FFFD.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "json/members.hpp"
#include "json/scanner.hpp"
#include "json/text.hpp"

namespace json {

enum class UnknownFields : std::uint8_t { kReject, kIgnore };

// The JSON kind of a value, as named in type errors.
enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
std::string_view KindName(Kind kind) noexcept;

// Where a value is stored, for error messages: a record's member, or the top-level value.
struct Where {
  std::string_view record;  // empty at the top
  std::string_view field;
};

core::Error TypeError(std::string_view what, const Where& where, std::string_view type);
core::Error UnknownFieldError(std::string_view name);

// RFC 3339 date and time ("2025-10-24T09:25:57.5+02:00"), keeping the offset.
std::optional<core::Time> ParseTime(std::string_view text);

// A cursor over one syntactically valid JSON value; it trusts the syntax.
class Input {
 public:
  Input(std::string_view text, UnknownFields unknown) : s_(text), unknown_(unknown) {}

  Kind Peek() noexcept;  // the kind of the next value, after white space
  void Skip() noexcept;  // the whole next value

  void BeginObject() noexcept;
  // The next member's unquoted name, with the cursor at its value; false at the object's end.
  bool NextKey(std::string& key);
  void BeginArray() noexcept;
  bool NextElement() noexcept;  // false at the array's end

  void String(std::string& out);  // replaces `out`
  std::string_view Number() noexcept;
  bool Bool() noexcept;
  void Null() noexcept;

  bool RejectsUnknown() const noexcept { return unknown_ == UnknownFields::kReject; }
  // Keeps the first error only.
  void Save(core::Error err) {
    if (!err_) err_ = std::move(err);
  }
  const core::Error& error() const noexcept { return err_; }

 private:
  void SkipSpace() noexcept;
  void SkipString() noexcept;
  char32_t Hex4(std::size_t at) const noexcept;

  std::string_view s_;
  std::size_t pos_ = 0;
  UnknownFields unknown_;
  core::Error err_;
};

namespace detail {

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStdVector : std::false_type {};
template <class T>
struct IsStdVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};

// How a type is named in type errors: int64, string, []string, map[string]string, Time, or
// the record's name.
template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, core::Time>) {
    return "Time";
  } else if constexpr (IsStdOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStdVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return std::string(kRecordOf<T>.name);
  }
}

template <class T>
void Mismatch(Input& in, Kind kind, const Where& where) {
  in.Save(TypeError(KindName(kind), where, TypeName<T>()));
  in.Skip();
}

template <class T>
void DecodeValue(Input& in, T& dst, const Where& where);

template <std::integral T>
void DecodeInteger(Input& in, T& dst, const Where& where) {
  const std::string_view text = in.Number();
  T value{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    in.Save(TypeError("number " + std::string(text), where, TypeName<T>()));
    return;
  }
  dst = value;
}

template <class T>
void DecodeTime(Input& in, T& dst, const Where& where) {
  std::string text;
  in.String(text);
  if (auto t = ParseTime(text)) {
    dst = *t;
  } else {
    in.Save(TypeError("string " + Quote(text), where, "Time (RFC 3339)"));
  }
}

template <class T>
bool DecodeMember(Input& in, T& dst, std::string_view key, bool folded);

template <class T>
void DecodeRecord(Input& in, T& dst) {
  in.BeginObject();
  std::string key;
  while (in.NextKey(key)) {
    if (DecodeMember(in, dst, key, false) || DecodeMember(in, dst, key, true)) continue;
    if (in.RejectsUnknown()) in.Save(UnknownFieldError(key));
    in.Skip();
  }
}

// Decodes the value into the first member whose JSON name is `key` (folded: equal ignoring
// letter case); false when there is none.
template <class T>
bool DecodeMember(Input& in, T& dst, std::string_view key, bool folded) {
  constexpr auto& info = kRecordOf<T>;
  bool found = false;
  ForEachMember(info, [&](const auto& m) {
    if (found) return;
    found = folded ? EqualFold(m.json_name, key) : m.json_name == key;
    if (found) DecodeValue(in, dst.*m.ptr, Where{info.name, m.json_name});
  });
  return found;
}

template <class E>
void DecodeList(Input& in, std::vector<E>& dst, const Where& where) {
  in.BeginArray();
  dst.clear();
  while (in.NextElement()) {
    DecodeValue(in, dst.emplace_back(), where);
  }
}

template <class V>
void DecodeMap(Input& in, std::map<std::string, V>& dst, const Where& where) {
  in.BeginObject();
  std::string key;
  while (in.NextKey(key)) DecodeValue(in, dst[key], where);
}

template <class T>
void DecodeValue(Input& in, T& dst, const Where& where) {
  const Kind kind = in.Peek();
  if constexpr (IsStdOptional<T>::value) {
    using V = typename T::value_type;
    if (kind == Kind::kNull) {
      in.Null();
      dst.reset();
    } else if (IsStdVector<V>::value && kind != Kind::kArray) {
      Mismatch<V>(in, kind, where);  // a wrong kind leaves an absent list absent
    } else {
      if (!dst) dst.emplace();
      DecodeValue(in, *dst, where);
    }
  } else if (kind == Kind::kNull) {
    in.Null();
    if constexpr (IsStdVector<T>::value || IsTextMap<T>::value) dst.clear();
  } else if constexpr (std::same_as<T, bool>) {
    if (kind != Kind::kBool) return Mismatch<T>(in, kind, where);
    dst = in.Bool();
  } else if constexpr (std::integral<T>) {
    if (kind != Kind::kNumber) return Mismatch<T>(in, kind, where);
    DecodeInteger(in, dst, where);
  } else if constexpr (std::same_as<T, std::string>) {
    if (kind != Kind::kString) return Mismatch<T>(in, kind, where);
    in.String(dst);
  } else if constexpr (std::same_as<T, core::Time>) {
    if (kind != Kind::kString) return Mismatch<T>(in, kind, where);
    DecodeTime(in, dst, where);
  } else if constexpr (IsStdVector<T>::value) {
    if (kind != Kind::kArray) return Mismatch<T>(in, kind, where);
    DecodeList(in, dst, where);
  } else if constexpr (IsTextMap<T>::value) {
    if (kind != Kind::kObject) return Mismatch<T>(in, kind, where);
    DecodeMap(in, dst, where);
  } else if constexpr (Recorded<T>) {
    if (kind != Kind::kObject) return Mismatch<T>(in, kind, where);
    DecodeRecord(in, dst);
  } else {
    static_assert(sizeof(T) == 0, "json: this type cannot be read from JSON");
  }
}

}  // namespace detail

// Stores `value`, one complete JSON value whose syntax has been checked (by the Scanner),
// into `dst`.
template <class T>
core::Error DecodeChecked(std::string_view value, T& dst,
                          UnknownFields unknown = UnknownFields::kReject) {
  Input in(value, unknown);
  detail::DecodeValue(in, dst, Where{});
  return in.error();
}

// Checks that `text` holds one JSON value (white space around it allowed), then decodes it.
core::Error CheckSyntax(std::string_view text);

template <class T>
core::Error Unmarshal(std::string_view text, T& dst,
                      UnknownFields unknown = UnknownFields::kReject) {
  if (auto err = CheckSyntax(text)) return err;
  return DecodeChecked(text, dst, unknown);
}

}  // namespace json
