// UTF-8 decoding with the replacement rule used throughout the JSON code: a byte that does not
// start a valid, shortest-form sequence of a scalar value counts as one invalid byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;      // kReplacement for an invalid byte
  std::size_t width;  // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the sequence at the start of `s` (which must not be empty).
constexpr Decoded DecodeRune(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3,
              true};
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4, true};
    }
  }
  return {kReplacement, 1, false};
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Code points in `s`, each invalid byte counting as one.
constexpr std::size_t RuneCount(std::string_view s) noexcept {
  std::size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).width);
    ++count;
  }
  return count;
}

}  // namespace json::utf8
