/*
 * Guesses a Content-Type from at most the first 512 bytes of a body. Leading whitespace is skipped
 * only for the markup checks: case-insensitive HTML tag openers first, then a case-sensitive XML
 * declaration. Next, the fixed prefixes in kSignatures are tried in table order against the
 * untrimmed bytes. Whatever is left is binary if any byte is a control character other than TAB,
 * LF, FF, CR or ESC, and text otherwise. The first match wins, so a body that starts with an HTML
 * tag is HTML even if binary bytes follow.
 */
#include "http/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace http {

namespace {

constexpr std::size_t kSniffLen = 512;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool IsWhitespace(unsigned char c) noexcept {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text: control characters other than TAB, LF, FF, CR and ESC.
bool IsBinaryByte(unsigned char c) noexcept {
  // The gaps in the ranges are the allowed controls: 0x09 and 0x0a fall between the first two
  // tests, 0x0c and 0x0d between 0x0b and 0x0e, and ESC (0x1b) between 0x1a and 0x1c.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char Upper(char c) noexcept {
  // Folds only ASCII a-z; every entry in kHtmlTags is upper case, which the comparison in
  // MatchesTag relies on.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// An HTML tag opener such as "<HTML": matched without regard to letter case and only when a
// space or '>' ends it, so "<Bold" is no "<B".
bool MatchesTag(std::string_view data, std::string_view tag) noexcept {
  // One byte past the tag is needed for the terminator. So "<p>" matches "<P", but a body that is
  // exactly "<html" matches nothing, and "<!--" also needs a space or '>' right after it.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (Upper(data[i]) != tag[i]) return false;
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;
constexpr std::array<Signature, 10> kSignatures = {{
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, kTextPlain},
    {"%PDF-"sv, "application/pdf"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
}};

}  // namespace

std::string_view DetectContentType(std::string_view data) noexcept {
  data = data.substr(0, std::min(data.size(), kSniffLen));

  std::size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view markup = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesTag(markup, tag)) return kHtml;
  }
  // No terminator or case folding here, unlike the HTML tags.
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Matched against `data`, not `markup`, so a signature preceded by whitespace is not recognised.
  for (const Signature& sig : kSignatures) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  const bool binary = std::any_of(
      data.begin(), data.end(), [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? kOctetStream : kTextPlain;
}

}  // namespace http
