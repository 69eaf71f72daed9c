/*
 * Builds the one-line entries that Validator::Struct gathers for failed members, and trims the
 * finished list before it becomes the error text.
 */
#include "json/validate.hpp"

namespace json::detail {

void AppendValidationEntry(std::string& out, std::string_view record, std::string_view member,
                           std::string_view rule) {
  out.append("Key: '").append(record).append(".").append(member);
  out.append("' Error:Field validation for '").append(member);
  out.append("' failed on the '").append(rule).append("' tag\n");
}

void TrimSpace(std::string& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto last = text.find_last_not_of(kSpace);
  // Trims the end first. On an all-blank text, npos clears everything, and the leading erase then
  // has nothing left to remove.
  text.erase(last == std::string::npos ? 0 : last + 1);
  text.erase(0, text.find_first_not_of(kSpace));
}

}  // namespace json::detail
