/*
 * Converts between a tag list and PostgreSQL's text array literal. EncodeTags quotes every
 * element, so its output never relies on the unquoted rules. DecodeTags scans once by index. It
 * accepts quoted or unquoted elements with whitespace around them. It rejects nested arrays, NULL
 * elements and trailing text.
 */
#include "store/tags.hpp"

namespace store {

std::optional<std::string> EncodeTags(const std::optional<std::vector<std::string>>& tags) {
  if (!tags) return std::nullopt;
  std::string out = "{";
  for (std::size_t i = 0; i < tags->size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : (*tags)[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

core::Error Malformed(std::string_view text, std::string_view why) {
  return core::Errorf("malformed array literal \"" + std::string(text) + "\": " + std::string(why));
}

bool IsArraySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

core::Result<std::vector<std::string>> DecodeTags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && IsArraySpace(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return Malformed(text, "expected \"{\"");
  ++i;
  skip_space();
  // Handled here because the loop would reject an immediate "}" as an empty unquoted element.
  if (i < text.size() && text[i] == '}') {
    ++i;
    skip_space();
    if (i != text.size()) return Malformed(text, "junk after closing brace");
    return out;
  }
  // Each pass reads one element, then requires "," or "}". For { a ,"b"} it yields "a" (trailing
  // space trimmed) and then "b".
  while (true) {
    skip_space();
    if (i >= text.size()) return Malformed(text, "unexpected end of input");
    std::string element;
    if (text[i] == '{') return Malformed(text, "more than one dimension");
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '\\') {
          // A backslash as the last character leaves closed false, so the text is reported as
          // unterminated.
          if (i >= text.size()) break;
          element += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          element += c;
        }
      }
      if (!closed) return Malformed(text, "unterminated quoted element");
      skip_space();
    } else {
      std::size_t start = i;
      // Stopping at a quote, brace or backslash sends those characters to the "unexpected
      // character" error, since only "," or "}" may follow.
      while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != '"' &&
             text[i] != '{' && text[i] != '\\') {
        ++i;
      }
      std::string_view raw = text.substr(start, i - start);
      while (!raw.empty() && IsArraySpace(raw.back())) raw.remove_suffix(1);
      if (raw.empty()) return Malformed(text, "empty unquoted element");
      // Only an unquoted NULL, in any letter case, is SQL NULL. A quoted "NULL" is plain text.
      if (raw.size() == 4 && (raw[0] == 'N' || raw[0] == 'n') && (raw[1] == 'U' || raw[1] == 'u') &&
          (raw[2] == 'L' || raw[2] == 'l') && (raw[3] == 'L' || raw[3] == 'l')) {
        return core::Errorf("array contains a NULL element");
      }
      element.assign(raw);
    }
    out.push_back(std::move(element));
    if (i >= text.size()) return Malformed(text, "unexpected end of input");
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == '}') {
      ++i;
      skip_space();
      if (i != text.size()) return Malformed(text, "junk after closing brace");
      return out;
    }
    return Malformed(text, "unexpected character");
  }
}

}  // namespace store
