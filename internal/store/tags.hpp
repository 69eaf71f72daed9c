// PostgreSQL's text[] in its text format, both ways, for the `tags` column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace store {

// nullopt (SQL NULL) for an absent list, "{}" for an empty one, else every element quoted with
// a backslash before each double quote and backslash: {"a","b\"c"}.
std::optional<std::string> EncodeTags(const std::optional<std::vector<std::string>>& tags);

// A one-dimensional array literal as PostgreSQL writes it. Quoted elements lose their quotes
// and escapes; unquoted ones are taken as they stand. A NULL element, more than one dimension
// or malformed text is an error.
core::Result<std::vector<std::string>> DecodeTags(std::string_view text);

}  // namespace store
