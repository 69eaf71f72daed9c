// Configuration lookups in the process environment. Neither can fail or log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace env {

// The variable's value when present (also when empty), else `fallback`.
std::string GetString(const std::string& key, const std::string& fallback);

// The variable's value as a base-10 int64 ("+" or "-" then digits, nothing else), else
// `fallback` when the variable is absent or its value does not parse or overflows.
std::int64_t GetInt(const std::string& key, std::int64_t fallback);

// Parses the integer syntax above; false when `text` is not exactly such a number.
bool ParseInt64(std::string_view text, std::int64_t& out);

}  // namespace env
