// The JSON writer: compact text, HTML-safe escaping, records through their member tables.
//
// What each type becomes:
//   bool                         true / false
//   integers                     decimal digits
//   texts                        a JSON string (see AppendString for the escaping)
//   core::Time                   RFC 3339 text, see AppendTime
//   std::optional<T>             null when empty, else T
//   pointers, shared/unique_ptr  null when null, else what they point to
//   records (a member table)     an object, every member in declaration order
//   maps from texts              an object, members sorted by the keys' bytes
//   other ranges (vector, ...)   an array
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "json/members.hpp"

namespace json {

// Appends `s` as a JSON string. '"' and '\\' get a backslash; \n \r \t \b \f their short
// escapes; other bytes below 0x20 \u00xx; <, > and & \u003c, \u003e and \u0026; U+2028 and
// U+2029 their \u escapes; each byte that is not part of valid UTF-8 \ufffd.
void AppendString(std::string& out, std::string_view s);

// Appends the RFC 3339 text of `t` in quotes, the fraction without trailing zeros. Fails
// (appending nothing) when the year shown is outside 0..9999 or the offset is a day or more.
core::Error AppendTime(std::string& out, const core::Time& t);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept SmartPointer = requires(const T& p) {
  typename T::element_type;
  p.get();
};

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&TextLike<typename T::key_type>&& std::ranges::range<T>;

template <class T>
concept StdMapOfText = std::same_as<T, std::map<std::string, typename T::mapped_type>>;

inline void AppendInt(std::string& out, std::integral auto value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  const core::Error& error() const noexcept { return err_; }

  template <class T>
  void Value(const T& v) {
    if (err_) return;
    if constexpr (std::same_as<T, bool>) {
      out_.append(v ? "true" : "false");
    } else if constexpr (std::integral<T>) {
      static_assert(!std::same_as<T, char>, "json: write a char as a text or an integer");
      AppendInt(out_, v);
    } else if constexpr (TextLike<T>) {
      AppendString(out_, std::string_view(v));
    } else if constexpr (std::same_as<T, core::Time>) {
      err_ = AppendTime(out_, v);
    } else if constexpr (IsOptional<T>::value) {
      Nullable(v.has_value(), v);
    } else if constexpr (std::is_pointer_v<T>) {
      Nullable(v != nullptr, v);
    } else if constexpr (SmartPointer<T>) {
      Nullable(v != nullptr, v);
    } else if constexpr (Recorded<T>) {
      Object(v);
    } else if constexpr (MapLike<T>) {
      Map(v);
    } else if constexpr (std::ranges::range<T>) {
      Array(v);
    } else {
      static_assert(sizeof(T) == 0, "json: no JSON form for this type");
    }
  }

 private:
  template <class P>
  void Nullable(bool present, const P& p) {
    if (present) {
      Value(*p);
    } else {
      out_.append("null");
    }
  }

  void Key(std::string_view plain_name) {
    out_.push_back('"');
    out_.append(plain_name);
    out_.append("\":");
  }

  template <class T>
  void Object(const T& v) {
    out_.push_back('{');
    bool first = true;
    ForEachMember(kRecordOf<T>, [&](const auto& m) {
      if (!first) out_.push_back(',');
      first = false;
      Key(m.json_name);
      Value(v.*m.ptr);
    });
    out_.push_back('}');
  }

  template <class M>
  void Map(const M& m) {
    out_.push_back('{');
    if constexpr (StdMapOfText<M>) {
      // std::less<std::string> already orders by unsigned bytes.
      bool first = true;
      for (const auto& [key, value] : m) MapMember(first, key, value);
    } else {
      std::vector<const typename M::value_type*> items;
      items.reserve(std::ranges::size(m));
      for (const auto& item : m) items.push_back(&item);
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
      });
      bool first = true;
      for (const auto* item : items) MapMember(first, item->first, item->second);
    }
    out_.push_back('}');
  }

  template <class V>
  void MapMember(bool& first, std::string_view key, const V& value) {
    if (!first) out_.push_back(',');
    first = false;
    AppendString(out_, key);
    out_.push_back(':');
    Value(value);
  }

  template <class L>
  void Array(const L& list) {
    out_.push_back('[');
    bool first = true;
    for (const auto& item : list) {
      if (!first) out_.push_back(',');
      first = false;
      Value(item);
    }
    out_.push_back(']');
  }

  std::string& out_;
  core::Error err_;
};

}  // namespace detail

// Appends the JSON text of `value` to `out`. On failure `out` is left as it was.
template <class T>
core::Error Append(std::string& out, const T& value) {
  const auto mark = out.size();
  detail::Writer writer(out);
  writer.Value(value);
  if (writer.error()) out.resize(mark);
  return writer.error();
}

// Appends a response body: the JSON text of `value` and a line feed.
template <class T>
core::Error Encode(std::string& out, const T& value) {
  // A post with its comments runs to a few kilobytes: start with room for a good part of it
  // rather than growing from nothing through every power of two.
  constexpr std::size_t kFirstRoom = 1024;
  out.reserve(out.size() + kFirstRoom);
  auto err = Append(out, value);
  if (!err) out.push_back('\n');
  return err;
}

// The JSON text of `value`, without a line feed.
template <class T>
core::Result<std::string> Marshal(const T& value) {
  std::string out;
  if (auto err = Append(out, value)) return err;
  return out;
}

}  // namespace json
