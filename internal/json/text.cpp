/*
 * Renders text for error messages as a double-quoted, escaped string, and compares names ignoring
 * letter case. Quote decodes UTF-8 one rune at a time. It copies runes that IsPrint accepts as
 * their original bytes and escapes the rest; invalid bytes become \x followed by two hex digits.
 * EqualFold maps each rune to a single representative with FoldRune, which looks first in the
 * special pairs and then in the ranges. Every table is searched linearly.
 */
#include "json/text.hpp"

#include <cstdint>

#include "json/utf8.hpp"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes `digits` lower-case hex digits, most significant first, and drops higher bits.
// AppendHex(out, 0x1f, 2) appends "1f", and 0x7 with 4 appends "0007".
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Both bounds are inclusive.
struct Range {
  char32_t lo, hi;
};

// Characters that are not printable, beyond the control characters.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

// Folding: most cased characters come in pairs, either a fixed distance apart or as
// neighbours (upper case on the even or on the odd code point).
enum class Fold : std::uint8_t { kDelta, kEvenUpper, kOddUpper };

// kDelta adds `delta` to the rune. The other two kinds pair neighbouring code points, and `delta`
// is unused for them.
struct FoldRange {
  char32_t lo, hi;
  Fold kind;
  std::int32_t delta;
};

constexpr FoldRange kFoldRanges[] = {
    {'a', 'z', Fold::kDelta, -0x20},       {0x00E0, 0x00F6, Fold::kDelta, -0x20},
    {0x00F8, 0x00FE, Fold::kDelta, -0x20}, {0x0100, 0x012F, Fold::kEvenUpper, 0},
    {0x0132, 0x0137, Fold::kEvenUpper, 0}, {0x0139, 0x0148, Fold::kOddUpper, 0},
    {0x014A, 0x0177, Fold::kEvenUpper, 0}, {0x0179, 0x017E, Fold::kOddUpper, 0},
    {0x01CD, 0x01DC, Fold::kOddUpper, 0},  {0x01DE, 0x01EF, Fold::kEvenUpper, 0},
    {0x01F4, 0x01F5, Fold::kEvenUpper, 0}, {0x01F8, 0x021F, Fold::kEvenUpper, 0},
    {0x0222, 0x0233, Fold::kEvenUpper, 0}, {0x0246, 0x024F, Fold::kEvenUpper, 0},
    {0x0370, 0x0373, Fold::kEvenUpper, 0}, {0x0376, 0x0377, Fold::kEvenUpper, 0},
    {0x037B, 0x037D, Fold::kDelta, 0x82},  {0x03AC, 0x03AC, Fold::kDelta, -0x26},
    {0x03AD, 0x03AF, Fold::kDelta, -0x25}, {0x03B1, 0x03C1, Fold::kDelta, -0x20},
    {0x03C3, 0x03CB, Fold::kDelta, -0x20}, {0x03CC, 0x03CC, Fold::kDelta, -0x40},
    {0x03CD, 0x03CE, Fold::kDelta, -0x3F}, {0x03D8, 0x03EF, Fold::kEvenUpper, 0},
    {0x03F7, 0x03F8, Fold::kOddUpper, 0},  {0x03FA, 0x03FB, Fold::kEvenUpper, 0},
    {0x0430, 0x044F, Fold::kDelta, -0x20}, {0x0450, 0x045F, Fold::kDelta, -0x50},
    {0x0460, 0x0481, Fold::kEvenUpper, 0}, {0x048A, 0x04BF, Fold::kEvenUpper, 0},
    {0x04C1, 0x04CE, Fold::kOddUpper, 0},  {0x04D0, 0x052F, Fold::kEvenUpper, 0},
    {0x0561, 0x0586, Fold::kDelta, -0x30}, {0x1E00, 0x1E95, Fold::kEvenUpper, 0},
    {0x1EA0, 0x1EFF, Fold::kEvenUpper, 0}, {0xFF41, 0xFF5A, Fold::kDelta, -0x20},
};

struct FoldPair {
  char32_t from, to;
};

// Characters whose class has more than two members or no regular partner.
constexpr FoldPair kFoldSpecial[] = {
    {0x00B5, 0x039C}, {0x00FF, 0x0178}, {0x017F, 'S'},    {0x01C5, 0x01C4}, {0x01C6, 0x01C4},
    {0x01C8, 0x01C7}, {0x01C9, 0x01C7}, {0x01CB, 0x01CA}, {0x01CC, 0x01CA}, {0x01F2, 0x01F1},
    {0x01F3, 0x01F1}, {0x0345, 0x0399}, {0x03C2, 0x03A3}, {0x03CF, 0x03D7}, {0x03D0, 0x0392},
    {0x03D1, 0x0398}, {0x03D5, 0x03A6}, {0x03D6, 0x03A0}, {0x03F0, 0x039A}, {0x03F1, 0x03A1},
    {0x03F2, 0x03F9}, {0x03F3, 0x037F}, {0x03F4, 0x0398}, {0x03F5, 0x0395}, {0x04CF, 0x04C0},
    {0x1C80, 0x0412}, {0x1C81, 0x0414}, {0x1C82, 0x041E}, {0x1C83, 0x0421}, {0x1C84, 0x0422},
    {0x1C85, 0x0422}, {0x1C86, 0x042A}, {0x1C87, 0x0462}, {0x1C88, 0xA64A}, {0x1E9E, 0x00DF},
    {0x1FBE, 0x0399}, {0x2126, 0x03A9}, {0x212A, 'K'},    {0x212B, 0x00C5},
};

void AppendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrint(char32_t r) noexcept {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  // Runes from 0x20 to 0x7E are printable without consulting the table.
  if (r < 0xA0) return true;
  // For example, 0x1FFFF & 0xFFFE equals 0xFFFE, so it is rejected in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE and U+xxFFFF
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto d = utf8::DecodeRune(s);
    // The invalid byte is shown as \x and two hex digits, and the loop then skips d.width bytes.
    if (!d.valid) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (IsPrint(d.rune)) {
      // Printable runes are copied as their source bytes, so the output keeps the input's UTF-8.
      out.append(s.substr(0, d.width));
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

char32_t FoldRune(char32_t r) noexcept {
  // ASCII needs no tables: only a to z change, to A to Z.
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 0x20 : r;
  // The special pairs are checked before the ranges, so an entry here wins over any range that
  // also contains the rune.
  for (const auto& pair : kFoldSpecial) {
    if (pair.from == r) return pair.to;
  }
  for (const auto& range : kFoldRanges) {
    if (r < range.lo || r > range.hi) continue;
    switch (range.kind) {
      case Fold::kDelta:
        return static_cast<char32_t>(static_cast<std::int32_t>(r) + range.delta);
      case Fold::kEvenUpper:
        // Clearing the low bit maps both 0x0101 and 0x0100 to 0x0100.
        return r & ~char32_t{1};
      case Fold::kOddUpper:
        // In these ranges the odd member is the representative, so 0x013A maps to 0x0139.
        return (r & 1) ? r : r - 1;
    }
  }
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && !b.empty()) {
    const auto da = utf8::DecodeRune(a);
    const auto db = utf8::DecodeRune(b);
    // Equal runes pass without folding. FoldRune(0x017F) is 'S', the same as FoldRune('s'), so
    // those two match even though their byte widths differ.
    if (da.rune != db.rune && FoldRune(da.rune) != FoldRune(db.rune)) return false;
    a.remove_prefix(da.width);
    b.remove_prefix(db.width);
  }
  // Both texts must run out together, so a proper prefix is never equal.
  return a.empty() && b.empty();
}

}  // namespace json
