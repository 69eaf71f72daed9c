/*
 * Headers keep their fields as a vector of name/value pairs, and every lookup is a linear scan
 * with ASCII case folding. Set is Del then Add, so a replaced field moves to the end. Path
 * parameters, by contrast, match their names exactly.
 */
#include <algorithm>

#include "http/http.hpp"

namespace http {

namespace {
char Lower(char c) noexcept {
  // Only A-Z are folded; every other byte, including non-ASCII ones, must match exactly.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const noexcept {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  // An absent field and a field with an empty value both give an empty view; Has tells them apart.
  return {};
}

bool Header::Has(std::string_view name) const noexcept {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    // Values come back in the order they were added.
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const noexcept {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace http
