/*
 * Reads configuration from the process environment, falling back when a variable is absent; GetInt
 * also falls back when ParseInt64 rejects the value.
 */
#include "env/env.hpp"

#include <charconv>
#include <cstdlib>

namespace env {

std::string GetString(const std::string& key, const std::string& fallback) {
  const char* value = std::getenv(key.c_str());
  return value != nullptr ? std::string(value) : fallback;
}

bool ParseInt64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign such as "-" has no digits left and is rejected.
  if (text.empty()) return false;
  // Accumulate as unsigned so that the most negative value parses without overflow.
  std::uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, 10);
  // from_chars into an unsigned type refuses a second sign, and ptr != end rejects trailing text
  // such as "12 ".
  if (ec != std::errc() || ptr != end) return false;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    // For "-9223372036854775808" the magnitude is 2^63, which int64 cannot hold as a positive
    // value, so INT64_MIN is set directly instead of negating.
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

std::int64_t GetInt(const std::string& key, std::int64_t fallback) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return fallback;
  std::int64_t parsed = 0;
  return ParseInt64(value, parsed) ? parsed : fallback;
}

}  // namespace env
