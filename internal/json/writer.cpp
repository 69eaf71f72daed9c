#include "json/writer.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "json/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Times are formatted into a buffer of their own and appended at once: the most frequent
// value of a post's body after texts, and byte-by-byte appends cost several times as much.
constexpr std::size_t kMaxTimeText = 40;  // "\"9999-12-31T23:59:59.999999999+23:59\"" and room

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The fraction of a second as ".d..." without trailing zeros; nothing for zero.
char* PutFraction(char* p, std::int32_t nanos) {
  if (nanos <= 0) return p;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  *p++ = '.';
  for (int i = 0; i < len; ++i) *p++ = digits[i];
  return p;
}

char* PutZone(char* p, std::int32_t offset_seconds) {
  if (offset_seconds == 0) {
    *p++ = 'Z';
    return p;
  }
  // Seconds of the offset are not shown; an offset under a minute shows as +00:00.
  std::int32_t minutes = offset_seconds / 60;
  *p++ = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  p = Put2(p, static_cast<unsigned>(minutes / 60));
  *p++ = ':';
  return Put2(p, static_cast<unsigned>(minutes % 60));
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Whether none of the eight bytes of `w` needs an escape or a UTF-8 check: all are below 0x80,
// none below 0x20, none is one of " \\ < > &. Each test flags a byte's high bit only when some
// byte matches, so a clean word passes all of them.
bool AllPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_byte = [](std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ (kOnes * c);
    return (y - kOnes) & ~y & kHigh;
  };
  if ((w & kHigh) != 0) return false;
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return false;
  return (has_byte(w, '"') | has_byte(w, '\\') | has_byte(w, '<') | has_byte(w, '>') |
          has_byte(w, '&')) == 0;
}

// The position of the first byte from `i` on that is not plain ASCII, or s.size(). Texts are
// mostly plain: sixteen bytes are checked at once where SSE2 is there (every x86-64), then
// eight, then one.
std::size_t SkipPlain(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare: bytes from 0x80 count as negative, so they are "below 0x20" too.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, ampersand))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (!AllPlain(w)) break;
  }
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = SkipPlain(s, i)) < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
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
  std::array<char, kMaxTimeText> text{};
  char* p = text.data();
  *p++ = '"';
  const auto year = static_cast<unsigned>(date.year);
  p = Put2(p, year / 100);
  p = Put2(p, year % 100);
  *p++ = '-';
  p = Put2(p, date.month);
  *p++ = '-';
  p = Put2(p, date.day);
  *p++ = 'T';
  p = Put2(p, second_of_day / 3600);
  *p++ = ':';
  p = Put2(p, second_of_day / 60 % 60);
  *p++ = ':';
  p = Put2(p, second_of_day % 60);
  p = PutFraction(p, t.nanos);
  p = PutZone(p, t.offset);
  *p++ = '"';
  out.append(text.data(), p);
  return {};
}

}  // namespace json
