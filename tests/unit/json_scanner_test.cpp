/*
 * Tests for an incremental JSON scanner and for ValueCollector, which is built on it. The scanner
 * takes input through Feed and is closed by Finish. It reports kNeedMore, kDone with ValueEnd as
 * the offset just past the first value, or kError with text naming the offending byte and the
 * context. The collector adds a byte limit and a Space/Commit buffer protocol. Most cases run at
 * several chunk sizes, so results must not depend on where the input is split.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "json/collector.hpp"
#include "json/scanner.hpp"

namespace {

using Status = json::Scanner::Status;

struct Outcome {
  Status status;
  std::size_t end = 0;  // value end, when done
  std::string error;    // error text, when failed
};

// Feeds `input` in chunks of `chunk` bytes, then marks the end of the input.
Outcome Scan(std::string_view input, std::size_t chunk) {
  json::Scanner scanner;
  for (std::size_t i = 0; i < input.size() && scanner.status() == Status::kNeedMore; i += chunk) {
    scanner.Feed(input.substr(i, chunk));
  }
  scanner.Finish();
  return {scanner.status(), scanner.ValueEnd(), scanner.error().Text()};
}

struct ErrorCase {
  std::string input;
  std::string error;
};

// Builds the string from an explicit length, so embedded NUL bytes are kept.
std::string S(const char* bytes, std::size_t n) {
  return std::string(bytes, n);
}

// Input that is empty or only whitespace reports "EOF". Input cut off inside a value reports
// "unexpected EOF". Any other error quotes the offending byte as QuoteChar does and names where it
// stood. Literals are lowercase only, so "True" fails where a value should begin.
const ErrorCase kErrorCases[] = {
    {"", "EOF"},
    {" \t\r\n ", "EOF"},
    {"{", "unexpected EOF"},
    {R"({"title":)", "unexpected EOF"},
    {R"(  {"title":"abc)", "unexpected EOF"},
    {R"("abc\)", "unexpected EOF"},
    {R"("\u12)", "unexpected EOF"},
    {"[1,", "unexpected EOF"},
    {"-", "unexpected EOF"},
    {"1.", "unexpected EOF"},
    {"1e", "unexpected EOF"},
    {"1e+", "unexpected EOF"},
    {"tru", "unexpected EOF"},
    {"nul", "unexpected EOF"},
    // Where a value must begin.
    {"x", "invalid character 'x' looking for beginning of value"},
    {"  }", "invalid character '}' looking for beginning of value"},
    {"[1,]", "invalid character ']' looking for beginning of value"},
    {"[,]", "invalid character ',' looking for beginning of value"},
    {R"({"a":})", "invalid character '}' looking for beginning of value"},
    {"+1", "invalid character '+' looking for beginning of value"},
    {".5", "invalid character '.' looking for beginning of value"},
    {"'a'", R"(invalid character '\'' looking for beginning of value)"},
    {"\\", R"(invalid character '\\' looking for beginning of value)"},
    {S("\0", 1), R"(invalid character '\x00' looking for beginning of value)"},
    {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
    {"\xc3\xa9", R"(invalid character '\xc3' looking for beginning of value)"},
    {"\f", R"(invalid character '\f' looking for beginning of value)"},
    {"\v", R"(invalid character '\v' looking for beginning of value)"},
    {"\x1b", R"(invalid character '\x1b' looking for beginning of value)"},
    // Where a member name must begin.
    {"{1", "invalid character '1' looking for beginning of object key string"},
    {"{,}", "invalid character ',' looking for beginning of object key string"},
    {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
    {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
    // After a member name, a member's value, an array element.
    {R"({"title" 1})", "invalid character '1' after object key"},
    {R"({"a",1})", "invalid character ',' after object key"},
    {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
    {R"({"a":1])", "invalid character ']' after object key:value pair"},
    {"[1 2]", "invalid character '2' after array element"},
    {"[1}", "invalid character '}' after array element"},
    {R"([{"a":[]}:1])", "invalid character ':' after array element"},
    // Texts and escapes.
    {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
    {"\"\t\"", R"(invalid character '\t' in string literal)"},
    {S("\"\x00\"", 3), R"(invalid character '\x00' in string literal)"},
    {R"("\x")", "invalid character 'x' in string escape code"},
    {R"("\U0041")", "invalid character 'U' in string escape code"},
    {R"("\')", R"(invalid character '\'' in string escape code)"},
    {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
    {R"("\u")", R"(invalid character '"' in \u hexadecimal character escape)"},
    // Numbers.
    {"-x", "invalid character 'x' in numeric literal"},
    {"--1", "invalid character '-' in numeric literal"},
    {"[-]", "invalid character ']' in numeric literal"},
    {"1.x", "invalid character 'x' after decimal point in numeric literal"},
    {"[1.]", "invalid character ']' after decimal point in numeric literal"},
    {"1ex", "invalid character 'x' in exponent of numeric literal"},
    {"1e+x", "invalid character 'x' in exponent of numeric literal"},
    {"[2E-]", "invalid character ']' in exponent of numeric literal"},
    // Literals.
    {"tx", "invalid character 'x' in literal true (expecting 'r')"},
    {"trx", "invalid character 'x' in literal true (expecting 'u')"},
    {"trux", "invalid character 'x' in literal true (expecting 'e')"},
    {"[True]", "invalid character 'T' looking for beginning of value"},
    {"fx", "invalid character 'x' in literal false (expecting 'a')"},
    {"fax", "invalid character 'x' in literal false (expecting 'l')"},
    {"falx", "invalid character 'x' in literal false (expecting 's')"},
    {"[falsx]", "invalid character 'x' in literal false (expecting 'e')"},
    {"nx", "invalid character 'x' in literal null (expecting 'u')"},
    {"nux", "invalid character 'x' in literal null (expecting 'l')"},
    {"{\"a\":nul }", "invalid character ' ' in literal null (expecting 'l')"},
};

TEST(JsonScanner, ErrorsNameTheCharacterAndWhereItStood) {
  for (const auto& c : kErrorCases) {
    // The last chunk size is larger than the input, so the whole input arrives in one Feed.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.input.size() + 1}) {
      const Outcome got = Scan(c.input, chunk);
      EXPECT_EQ(got.status, Status::kError) << c.input << " chunk " << chunk;
      EXPECT_EQ(got.error, c.error) << c.input << " chunk " << chunk;
    }
  }
}

TEST(JsonScanner, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string input;
    std::size_t end;
  };
  // The end counts leading whitespace, so "  {}  " ends at 4. A leading zero ends its number at
  // once, so "01" ends at 1. An exponent ends at the first non-digit, so "1E5x" ends at 3.
  const Case cases[] = {
      {"{}", 2},
      {"  {}  ", 4},
      {R"({"title":"a"}xyz)", 13},  // what follows is not looked at
      {R"({"a":[1,{"b":null}],"c":"}"})", 28},
      {"[]]", 2},
      {"[ ] [", 3},
      {"0", 1},
      {"01", 1},  // the value is 0; the 1 belongs to whatever follows
      {"-0.5e+10 ", 8},
      {"12345", 5},
      {"1E5x", 3},
      {"true", 4},
      {"truex", 4},
      {"null,", 4},
      {"false", 5},
      {R"("a"b)", 3},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", 36},
      {"\"\xff\xfe\"", 4},  // bytes are not checked for UTF-8 here
      {"\n\t\r 7", 5},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
      const Outcome got = Scan(c.input, chunk);
      EXPECT_EQ(got.status, Status::kDone) << c.input << ": " << got.error;
      EXPECT_EQ(got.end, c.end) << c.input << " chunk " << chunk;
    }
  }
}

TEST(JsonScanner, ObjectsAndArraysEndWithoutLookingFurther) {
  json::Scanner scanner;
  // Feed returns the new status; a closing brace finishes the value with no further input needed.
  EXPECT_EQ(scanner.Feed(R"({"a":[1,2]})"), Status::kDone);
  EXPECT_EQ(scanner.ValueEnd(), 11u);
  // A number can only be seen to end at the next byte or at the end of the input.
  json::Scanner number;
  EXPECT_EQ(number.Feed("123"), Status::kNeedMore);
  EXPECT_EQ(number.Feed(" "), Status::kDone);
  EXPECT_EQ(number.ValueEnd(), 3u);
  // Later chunks change nothing.
  EXPECT_EQ(number.Feed("garbage"), Status::kDone);
  EXPECT_EQ(number.Finish(), Status::kDone);
}

TEST(JsonScanner, BoundsTheNestingDepth) {
  // Exactly kMaxDepth levels of nesting are accepted.
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_EQ(Scan(deepest, deepest.size()).status, Status::kDone);

  std::string nested;
  // Arrays and objects alternate, so both kinds count toward the depth. The one extra opener of
  // either kind is then rejected.
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) nested += i % 2 ? R"({"k":)" : "[";
  const Outcome got = Scan(nested + "[", 4096);
  EXPECT_EQ(got.error, "invalid character '[' exceeded max depth");
  EXPECT_EQ(Scan(nested + "{", 4096).error, "invalid character '{' exceeded max depth");
}

TEST(JsonScanner, QuotesOffendingBytesConsistently) {
  // Printable ASCII goes inside single quotes, with quote and backslash escaped. Known control
  // characters get C escapes, and every other byte, including 0x80 and above, becomes \x plus two
  // lowercase hex digits.
  EXPECT_EQ(json::QuoteChar('x'), "'x'");
  EXPECT_EQ(json::QuoteChar(' '), "' '");
  EXPECT_EQ(json::QuoteChar('"'), "'\"'");
  EXPECT_EQ(json::QuoteChar('\''), R"('\'')");
  EXPECT_EQ(json::QuoteChar('\\'), R"('\\')");
  EXPECT_EQ(json::QuoteChar('\a'), R"('\a')");
  EXPECT_EQ(json::QuoteChar('\n'), R"('\n')");
  EXPECT_EQ(json::QuoteChar('\r'), R"('\r')");
  EXPECT_EQ(json::QuoteChar(0), R"('\x00')");
  EXPECT_EQ(json::QuoteChar(0x1f), R"('\x1f')");
  EXPECT_EQ(json::QuoteChar(0x7f), R"('\x7f')");
  EXPECT_EQ(json::QuoteChar(0x80), R"('\x80')");
  EXPECT_EQ(json::QuoteChar(0xff), R"('\xff')");
}

TEST(JsonScanner, EndOfInputErrorsAreRecognisable) {
  EXPECT_TRUE(Scan("", 1).status == Status::kError);
  json::Scanner empty;
  empty.Finish();
  // Is() compares against sentinel errors, so callers can tell an empty body (ErrEOF) from a
  // truncated one (ErrUnexpectedEOF).
  EXPECT_TRUE(empty.error().Is(json::ErrEOF()));
  json::Scanner cut;
  cut.Feed("[");
  cut.Finish();
  EXPECT_TRUE(cut.error().Is(json::ErrUnexpectedEOF()));
}

// A body handed to the collector in reads of at most `chunk` bytes.
Outcome Collect(std::string_view body, std::size_t limit, std::size_t chunk,
                std::size_t* bytes_read = nullptr) {
  // While it needs more, the collector offers writable space through Space and learns of stored
  // bytes through Commit.
  json::ValueCollector collector(limit);
  std::size_t offset = 0;
  while (collector.status() == Status::kNeedMore) {
    const auto space = collector.Space();
    EXPECT_FALSE(space.empty());
    // Once the body is used up, n is 0. Committing zero bytes marks the end of input, as the abort
    // test shows.
    const std::size_t n = std::min({space.size(), chunk, body.size() - offset});
    std::memcpy(space.data(), body.data() + offset, n);
    offset += n;
    collector.Commit(n);
  }
  if (bytes_read) *bytes_read = offset;
  // Value() holds only the first value's bytes, leading whitespace included, so its size is the
  // value end.
  Outcome got{collector.status(), collector.Value().size(), collector.error().Text()};
  if (got.status == Status::kDone) {
    EXPECT_EQ(collector.Value(), body.substr(0, got.end));
  }
  return got;
}

TEST(JsonCollector, TheValueMustEndWithinTheLimit) {
  constexpr std::size_t kLimit = 16;
  struct Case {
    std::string body;
    Status status;
    std::string error;  // or the value, when done
  };
  // The value must end within 16 bytes; bytes after it do not count. A body cut off at exactly 16
  // bytes reports unexpected EOF, not "too large". A 16-digit number ends only because the body
  // ends there, while a 17th digit goes over. A value that starts after 16 spaces is already too
  // large. A syntax error inside the limit wins even when the body is longer.
  const Case cases[] = {
      {R"({"title":"abc"})", Status::kDone, R"({"title":"abc"})"},    // 15 bytes
      {R"({"title":"abcd"})", Status::kDone, R"({"title":"abcd"})"},  // exactly 16
      {R"({"title":"abcd"}trailing bytes)", Status::kDone, R"({"title":"abcd"})"},
      {R"({"title":"abcde"})", Status::kError, "http: request body too large"},
      {R"({"title":"abcdef)", Status::kError, "unexpected EOF"},  // 16 bytes, then the end
      {"1234567890123456", Status::kDone, "1234567890123456"},    // a number ends with the body
      {"12345678901234567", Status::kError, "http: request body too large"},
      {"123456789012345 7", Status::kDone, "123456789012345"},
      {std::string(16, ' ') + "1", Status::kError, "http: request body too large"},
      {std::string(16, ' '), Status::kError, "EOF"},
      {"", Status::kError, "EOF"},
      {R"({"a" 1, more bytes after the limit)", Status::kError,
       "invalid character '1' after object key"},
      {R"(0123456789012345)", Status::kDone, "0"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
      const Outcome got = Collect(c.body, kLimit, chunk);
      ASSERT_EQ(got.status, c.status) << c.body << " chunk " << chunk << ": " << got.error;
      if (c.status == Status::kDone) {
        EXPECT_EQ(c.body.substr(0, got.end), c.error) << c.body;
      } else {
        EXPECT_EQ(got.error, c.error) << c.body << " chunk " << chunk;
      }
    }
  }
}

// The value is exactly 7 bytes and is read in 7-byte chunks, so the collector stops before any
// trailing 'x' is asked for.
TEST(JsonCollector, ReadsNoFurtherThanTheValueNeeds) {
  std::size_t bytes_read = 0;
  const std::string body = R"({"a":1})" + std::string(100, 'x');
  EXPECT_EQ(Collect(body, 1000, 7, &bytes_read).status, Status::kDone);
  EXPECT_EQ(bytes_read, 7u);
}

TEST(JsonCollector, FourMebibyteBoundary) {
  // 4'194'304 is 4 × 1024 × 1024.
  ASSERT_EQ(json::kMaxBodyBytes, 4'194'304u);
  const std::string open = R"({"title":")";
  const std::string close = R"("})";
  std::string exact =
      open + std::string(json::kMaxBodyBytes - open.size() - close.size(), 'a') + close;
  ASSERT_EQ(exact.size(), json::kMaxBodyBytes);
  EXPECT_EQ(Collect(exact, json::kMaxBodyBytes, 65536).status, Status::kDone);
  EXPECT_EQ(Collect(exact + "\n", json::kMaxBodyBytes, 65536).status, Status::kDone);

  std::string longer = exact;
  // Adding one byte inside the string pushes the closing brace past the limit.
  longer.insert(open.size(), "a");  // the value now ends one byte past the limit
  EXPECT_EQ(Collect(longer, json::kMaxBodyBytes, 65536).error, "http: request body too large");
  // Dropping the last byte makes the body exactly the limit, ending inside the value.
  longer.pop_back();  // the body ends at the limit, inside the value
  EXPECT_EQ(Collect(longer, json::kMaxBodyBytes, 65536).error, "unexpected EOF");
}

TEST(JsonCollector, ReadErrorsAbortTheCollection) {
  json::ValueCollector collector(100);
  // Zero bytes are committed before any input, which counts as an empty body.
  collector.Commit(0 * collector.Space().size());
  EXPECT_EQ(collector.error().Text(), "EOF");

  json::ValueCollector aborted(100);
  const auto lost = core::Error::New("connection lost");
  // Abort stores the given error as the result, and afterwards no space is offered.
  aborted.Abort(lost);
  EXPECT_EQ(aborted.status(), Status::kError);
  EXPECT_TRUE(aborted.error().Is(lost));
  EXPECT_TRUE(aborted.Space().empty());
}

}  // namespace
