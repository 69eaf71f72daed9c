// Durations as text, both ways.
//
// ParseDuration reads the configuration syntax: an optional sign, then one or more
// number+unit pairs ("1h30m", "1.5h", ".5h", "300ms"), units ns, us, µs (U+00B5), μs (U+03BC),
// ms, s, m, h; a lone "0" (signed or not) is zero; the total must fit in int64 nanoseconds.
//
// FormatDuration writes the request log notation, its inverse: "0s", "850ns", "512.3µs",
// "1.0426ms", "15.000213s", "1m0.5s", "2h0m0s" (trailing zeros of the fraction dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Nanoseconds, or nullopt when the text is not a valid duration.
std::optional<std::int64_t> ParseDuration(std::string_view text);

std::string FormatDuration(std::int64_t nanoseconds);
inline std::string FormatDuration(std::chrono::nanoseconds d) {
  return FormatDuration(d.count());
}

}  // namespace core
