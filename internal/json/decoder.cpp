/*
 * Holds the decoding helpers: error texts, a parser for RFC 3339 style timestamps, and Input, a
 * cursor that reads JSON tokens from a string. Input steps over quotes, colons and brackets
 * without checking them, so its results are meaningful only on text that already passed a syntax
 * check like CheckSyntax at the end of the file. Decoders call Peek to choose a case and then the
 * matching reader; Skip discards a value they do not want.
 */
#include "json/decoder.hpp"

#include <algorithm>

#include "json/utf8.hpp"

namespace json {
namespace {

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Above every surrogate value, so a bad escape never pairs with another one in String.
constexpr char32_t kBadHex = 0xFFFFFFFF;

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `width` decimal digits at `at`; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t at, std::size_t width) {
  // Checking the length first keeps a short input from being read past its end.
  if (at + width > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!IsDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes kDays by m - 1, so m must be 1 to 12. ParseTime puts this call last in its || chain,
  // so it runs only after the month is checked. 2000 gives 29 (divisible by 400); 1900 gives 28.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The fraction ".ddd" at s[at...]: nanoseconds and the bytes it took; taken = 0 when absent.
struct Fraction {
  std::int32_t nanos = 0;
  std::size_t taken = 0;
  bool ok = true;
};

Fraction ParseFraction(std::string_view s, std::size_t at) {
  Fraction f;
  if (at >= s.size() || s[at] != '.') return f;
  std::size_t i = at + 1;
  // Each digit weighs a tenth of the one before. ".5" gives 500,000,000; ".123456789" uses all
  // nine places, and a tenth digit finds scale 0 and fails.
  std::int32_t scale = 100'000'000;
  while (i < s.size() && IsDigit(s[i])) {
    if (scale == 0) return Fraction{0, 0, false};  // more than nanosecond precision
    f.nanos += (s[i] - '0') * scale;
    scale /= 10;
    ++i;
  }
  f.taken = i - at;
  // A lone "." takes 1 byte and is rejected. No dot at all leaves taken 0, and ok stays true.
  f.ok = f.taken > 1;
  return f;
}

// "Z" or "+hh:mm" / "-hh:mm" as seconds east of UTC.
std::optional<std::int32_t> ParseZone(std::string_view zone) {
  if (zone == "Z") return 0;
  // "-05:30" gives -(5*3600 + 30*60) = -19800.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return {};
  const int hh = Digits(zone, 1, 2);
  const int mm = Digits(zone, 4, 2);
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return {};
  const std::int32_t seconds = hh * 3600 + mm * 60;
  return zone[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::string_view KindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

core::Error TypeError(std::string_view what, const Where& where, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(what).append(" into ");
  // A record-less Where gives "... into value of type T".
  if (where.record.empty()) {
    text.append("value");
  } else {
    text.append(where.record).append(".").append(where.field);
  }
  text.append(" of type ").append(type);
  return core::Errorf(std::move(text));
}

core::Error UnknownFieldError(std::string_view name) {
  return core::Errorf("json: unknown field " + Quote(name));
}

std::optional<core::Time> ParseTime(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|±hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return {};
  }
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || day > DaysInMonth(year, month)) {
    return {};
  }
  const Fraction fraction = ParseFraction(s, 19);
  if (!fraction.ok) return {};
  const auto offset = ParseZone(s.substr(19 + fraction.taken));
  if (!offset) return {};
  // Counts days from 0001-01-01, so `local` is seconds since that day in the local zone.
  // Subtracting the offset gives UTC: "01:00:00+01:00" gives 3600 - 3600 = 0.
  const std::int64_t days =
      core::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
      core::DaysFromCivil(1, 1, 1);
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return core::Time{local - *offset, fraction.nanos, *offset};
}

Kind Input::Peek() noexcept {
  SkipSpace();
  // At the end of input the result is kNull.
  if (pos_ >= s_.size()) return Kind::kNull;
  switch (s_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      // Any other byte is treated as a number; Number then takes whatever number bytes follow.
      return Kind::kNumber;
  }
}

void Input::Skip() noexcept {
  switch (Peek()) {
    case Kind::kString:
      SkipString();
      return;
    case Kind::kNumber:
      Number();
      return;
    case Kind::kBool:
    case Kind::kNull:
      while (pos_ < s_.size() && s_[pos_] >= 'a' && s_[pos_] <= 'z') ++pos_;
      return;
    case Kind::kArray:
    case Kind::kObject:
      break;
  }
  // Nesting is skipped by counting brackets, so depth costs no stack.
  std::size_t depth = 0;
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c == '"') {
      SkipString();
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

void Input::BeginObject() noexcept {
  SkipSpace();
  ++pos_;
}

bool Input::NextKey(std::string& key) {
  SkipSpace();
  // A leading comma is consumed, so the first key and later keys are read the same way.
  if (pos_ < s_.size() && s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  // Consumes the closing brace, so the caller continues after the object.
  if (pos_ >= s_.size() || s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  String(key);
  SkipSpace();
  // The colon is stepped over without being checked.
  ++pos_;  // ':'
  return true;
}

void Input::BeginArray() noexcept {
  // Both only step past one opening byte, so the object logic serves arrays too.
  BeginObject();
}

bool Input::NextElement() noexcept {
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= s_.size() || s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  return true;
}

char32_t Input::Hex4(std::size_t at) const noexcept {
  if (at + 4 > s_.size()) return kBadHex;
  char32_t r = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int v = HexValue(s_[i]);
    if (v < 0) return kBadHex;
    // "00e9" builds up to 0xE9, one nibble per digit.
    r = r << 4 | static_cast<char32_t>(v);
  }
  return r;
}

void Input::String(std::string& out) {
  out.clear();
  SkipSpace();
  ++pos_;  // the opening quote
  // `run` marks the start of plain bytes not yet copied; they are appended in spans, not byte by
  // byte.
  std::size_t run = pos_;
  while (pos_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') break;
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const auto d = utf8::DecodeRune(s_.substr(pos_));
      if (d.valid) {
        pos_ += d.width;
        continue;
      }
      // Each byte of invalid UTF-8 becomes its own U+FFFD.
      out.append(s_, run, pos_ - run);
      utf8::AppendRune(out, utf8::kReplacement);
      run = ++pos_;
      continue;
    }
    out.append(s_, run, pos_ - run);
    // An escape at the very end of the input reads '\0' instead of going out of bounds.
    const char e = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    pos_ += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t r = Hex4(pos_);
        pos_ += 4;
        if (r >= 0xD800 && r < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
            s_[pos_ + 1] == 'u') {
          const char32_t low = Hex4(pos_ + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          }
        }
        utf8::AppendRune(out, r);  // an unpaired surrogate becomes U+FFFD
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
    run = pos_;
  }
  // `pos_` can step past the end after an escape, so it is clamped before the last span is copied.
  out.append(s_, run, std::min(pos_, s_.size()) - run);
  ++pos_;  // the closing quote
}

std::string_view Input::Number() noexcept {
  SkipSpace();
  const std::size_t start = pos_;
  while (pos_ < s_.size() && IsNumberByte(s_[pos_])) ++pos_;
  return s_.substr(start, pos_ - start);
}

bool Input::Bool() noexcept {
  SkipSpace();
  const bool value = pos_ < s_.size() && s_[pos_] == 't';
  // 't' means "true" (4 bytes); anything else is taken as "false" (5 bytes).
  pos_ += value ? 4 : 5;
  return value;
}

void Input::Null() noexcept {
  SkipSpace();
  pos_ += 4;
}

void Input::SkipSpace() noexcept {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
}

void Input::SkipString() noexcept {
  ++pos_;
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    // A backslash skips the byte it escapes, so \" does not end the string.
    pos_ += c == '\\' ? 2 : 1;
  }
}

core::Error CheckSyntax(std::string_view text) {
  Scanner scanner;
  // kNeedMore after all the text means it ended inside a value or right after a number; Finish
  // decides which.
  if (scanner.Feed(text) == Scanner::Status::kNeedMore) scanner.Finish();
  if (scanner.status() == Scanner::Status::kError) return scanner.error();
  // Bytes after the first complete value may only be whitespace.
  for (std::size_t i = scanner.ValueEnd(); i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      return core::Errorf("invalid character " + QuoteChar(static_cast<unsigned char>(text[i])) +
                          " after top-level value");
    }
  }
  return {};
}

}  // namespace json
