#include "json/writer.hpp"

#include <array>
#include <cstdint>

#include "json/utf8.hpp"

namespace json {
namespace {

// Bytes that go out unchanged. Bytes from 0x80 up are checked as UTF-8 sequences.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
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
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The fraction of a second as ".d..." without trailing zeros; nothing for zero.
void AppendFraction(std::string& out, std::int32_t nanos) {
  if (nanos <= 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

void AppendZone(std::string& out, std::int32_t offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // Seconds of the offset are not shown; an offset under a minute shows as +00:00.
  std::int32_t minutes = offset_seconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  Append2(out, static_cast<unsigned>(minutes / 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(minutes % 60));
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s, run, i - run);
      AppendAsciiEscape(out, c);
      run = ++i;
      continue;
    }
    const auto d = utf8::DecodeRune(s.substr(i));
    if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.width;
      continue;
    }
    out.append(s, run, i - run);
    out.append(!d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    i += d.width;
    run = i;
  }
  out.append(s, run, i - run);
  out.push_back('"');
}

core::Error AppendTime(std::string& out, const core::Time& t) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(t.seconds, t.offset, &local)) {
    return core::Errorf("json: cannot encode time: year outside of range [0,9999]");
  }
  const std::int64_t days = FloorDiv(local, 86400);
  const auto second_of_day = static_cast<unsigned>(local - days * 86400);
  const core::Civil date = core::CivilFromDays(days + core::DaysFromCivil(1, 1, 1));
  if (date.year < 0 || date.year > 9999) {
    return core::Errorf("json: cannot encode time: year outside of range [0,9999]");
  }
  if (t.offset / 3600 >= 24 || t.offset / 3600 <= -24) {
    return core::Errorf("json: cannot encode time: zone offset hour outside of range [0,23]");
  }
  out.push_back('"');
  const auto year = static_cast<unsigned>(date.year);
  Append2(out, year / 100);
  Append2(out, year % 100);
  out.push_back('-');
  Append2(out, date.month);
  out.push_back('-');
  Append2(out, date.day);
  out.push_back('T');
  Append2(out, second_of_day / 3600);
  out.push_back(':');
  Append2(out, second_of_day / 60 % 60);
  out.push_back(':');
  Append2(out, second_of_day % 60);
  AppendFraction(out, t.nanos);
  AppendZone(out, t.offset);
  out.push_back('"');
  return {};
}

}  // namespace json
