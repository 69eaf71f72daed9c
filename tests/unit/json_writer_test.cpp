/*
 * Checks the JSON writer by comparing exact output text: each test builds values and runs them
 * through json::Marshal (wrapped by Json) or json::Encode. Record types are described by a
 * JsonMembers overload found through json::Tag<T>, which pairs each member pointer with the key it
 * is written under. The expected texts show several rules: members keep declaration order, map
 * keys are sorted by bytes, empty optionals and null pointers write null, and times use RFC 3339
 * form. The failure cases show Encode leaving its output string untouched and returning an error
 * whose text carries a fixed prefix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "json/writer.hpp"

namespace {

struct Author {
  std::int64_t ID = 0;
  std::string Username;
};
constexpr auto JsonMembers(json::Tag<Author>) {
  // No JSON names: written under the declared names.
  return json::Record<Author>("Author", json::Field("ID", &Author::ID),
                              json::Field("Username", &Author::Username));
}

struct Remark {
  std::int64_t ID = 0;
  std::string Text;
  Author By;
};
// With three arguments, the second string is the JSON key, so Remark writes id, text and by, while
// its nested Author keeps Author's own keys.
constexpr auto JsonMembers(json::Tag<Remark>) {
  return json::Record<Remark>("Remark", json::Field("ID", "id", &Remark::ID),
                              json::Field("Text", "text", &Remark::Text),
                              json::Field("By", "by", &Remark::By));
}

// Tags and Remarks are optional, so an empty optional writes null while an empty vector inside one
// writes [].
struct Article {
  std::int64_t ID = 0;
  std::string Title;
  std::optional<std::vector<std::string>> Tags;
  core::Time CreatedAt;
  std::optional<std::vector<Remark>> Remarks;
};
constexpr auto JsonMembers(json::Tag<Article>) {
  return json::Record<Article>("Article", json::Field("ID", "id", &Article::ID),
                               json::Field("Title", "title", &Article::Title),
                               json::Field("Tags", "tags", &Article::Tags),
                               json::Field("CreatedAt", "createdAt", &Article::CreatedAt),
                               json::Field("Remarks", "remarks", &Article::Remarks));
}

// On failure the error text is reported as a non-fatal test failure and an empty string is
// returned, so the caller's EXPECT_EQ reports the mismatch as well.
template <class T>
std::string Json(const T& value) {
  auto text = json::Marshal(value);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? text.value() : std::string();
}

// A time shown at `offset` seconds east of UTC with the given local clock reading.
core::Time LocalTime(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                     std::int32_t nanos = 0, std::int32_t offset = 0) {
  // Counts seconds from 0001-01-01 by subtracting that day's DaysFromCivil value, then subtracts
  // offset to turn the local clock reading into the instant while keeping offset for display. For
  // example, 09:25:57 at offset 7200 gives 33957 - 7200 = 26757 seconds into the day, which is
  // 07:25:57 UTC.
  const std::int64_t days = core::DaysFromCivil(y, mo, d) - core::DaysFromCivil(1, 1, 1);
  return core::Time{days * 86400 + h * 3600 + mi * 60 + s - offset, nanos, offset};
}

TEST(JsonWriter, EscapesTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é€😀\ufffd", "\"é€😀\ufffd\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // over-long form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80tail", R"("\ufffdtail")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want) << c.in;
}

// Long texts are scanned eight bytes at a time: every byte that needs attention is found at
// every position of such a block, also next to plain bytes on both sides.
TEST(JsonWriter, EscapesAtEveryPositionOfLongTexts) {
  struct Case {
    std::string special;
    std::string escaped;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\xff", R"(\ufffd)"},
      {"é", "é"},
      {"\u2028", R"(\u2028)"},
  };
  const std::string plain = "abcdefghijk mnopqrstu~wx";  // 24 bytes: three blocks
  for (const auto& c : cases) {
    // at runs from 0 to 24 inclusive, so each special sequence lands before, inside and after
    // every 8-byte block. Multi-byte ones such as é and U+2028 also straddle a block edge at some
    // positions.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string in = plain.substr(0, at) + c.special + plain.substr(at);
      const std::string want = "\"" + plain.substr(0, at) + c.escaped + plain.substr(at) + "\"";
      EXPECT_EQ(Json(in), want) << c.escaped << " at " << at;
    }
  }
  // 0x7f at offset 40 is the first byte of the sixth block, which checks that the block scan
  // leaves it unescaped.
  EXPECT_EQ(Json(std::string(40, '~') + "\x7f"), "\"" + std::string(40, '~') + "\x7f\"");
}

// INT64_MIN must print in full. Raw and shared pointers write their pointee, and null ones write
// null.
TEST(JsonWriter, ScalarsAndPointers) {
  EXPECT_EQ(Json(std::int64_t{0}), "0");
  EXPECT_EQ(Json(std::int64_t{-42}), "-42");
  EXPECT_EQ(Json(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Json(true), "true");
  EXPECT_EQ(Json(false), "false");
  EXPECT_EQ(Json("text"), R"("text")");
  const Author author{7, "ann"};
  EXPECT_EQ(Json(&author), R"({"ID":7,"Username":"ann"})");
  EXPECT_EQ(Json(static_cast<const Author*>(nullptr)), "null");
  EXPECT_EQ(Json(std::make_shared<Author>(author)), R"({"ID":7,"Username":"ann"})");
  EXPECT_EQ(Json(std::shared_ptr<Author>()), "null");
  EXPECT_EQ(Json(std::optional<std::string>()), "null");
}

// Every member is written even when empty. A default core::Time writes the first instant LocalTime
// counts from.
TEST(JsonWriter, RecordsKeepDeclarationOrderAndWriteEveryMember) {
  Article article;
  EXPECT_EQ(Json(article),
            R"({"id":0,"title":"","tags":null,"createdAt":"0001-01-01T00:00:00Z","remarks":null})");

  article.ID = 3;
  article.Title = "<b>";
  article.Tags = std::vector<std::string>{};
  // The second remark keeps a default Author, which is still written in full under by.
  article.Remarks = std::vector<Remark>{{1, "hi", {2, "bo"}}, {5, "", {}}};
  EXPECT_EQ(Json(article),
            R"({"id":3,"title":"\u003cb\u003e","tags":[],"createdAt":"0001-01-01T00:00:00Z",)"
            R"("remarks":[{"id":1,"text":"hi","by":{"ID":2,"Username":"bo"}},)"
            R"({"id":5,"text":"","by":{"ID":0,"Username":""}}]})");

  article.Tags = std::vector<std::string>{"a", "b\"c"};
  article.Remarks = std::vector<Remark>{};
  EXPECT_EQ(Json(article), R"({"id":3,"title":"\u003cb\u003e","tags":["a","b\"c"],)"
                           R"("createdAt":"0001-01-01T00:00:00Z","remarks":[]})");
}

// Bytes compare unsigned, so Z (0x5a) precedes lower-case letters and é, whose first byte is 0xc3,
// sorts last.
TEST(JsonWriter, MapsAreSortedByKeyBytes) {
  const std::map<std::string, std::string> ordered{{"b", "2"}, {"a", "1"}, {"é", "3"}, {"Z", "0"}};
  EXPECT_EQ(Json(ordered), R"({"Z":"0","a":"1","b":"2","é":"3"})");

  std::unordered_map<std::string, std::int64_t> unordered;
  for (const char* key : {"status", "env", "version", "a<b", "\xc3\xa9", "Env"}) unordered[key] = 1;
  EXPECT_EQ(Json(unordered), R"({"Env":1,"a\u003cb":1,"env":1,"status":1,"version":1,"é":1})");
  EXPECT_EQ(Json(std::map<std::string, std::string>{}), "{}");
}

TEST(JsonWriter, ListsAndNesting) {
  EXPECT_EQ(Json(std::vector<std::int64_t>{}), "[]");
  EXPECT_EQ(Json(std::vector<std::int64_t>{1, -2, 3}), "[1,-2,3]");
  EXPECT_EQ(Json(std::optional<std::vector<std::string>>()), "null");
  EXPECT_EQ(Json(std::optional<std::vector<std::string>>(std::vector<std::string>{})), "[]");
  EXPECT_EQ(Json(std::vector<std::map<std::string, std::string>>{{{"k", "v"}}, {}}),
            R"([{"k":"v"},{}])");
}

// Fractions drop trailing zeros and are omitted when nanos is 0. Offset 0 writes Z, and any other
// offset writes ±hh:mm, so a 30-second offset shows +00:00.
TEST(JsonWriter, Times) {
  struct Case {
    core::Time t;
    std::string want;
  };
  const Case cases[] = {
      {core::Time{}, R"("0001-01-01T00:00:00Z")"},
      {LocalTime(2025, 10, 24, 7, 25, 57, 123'456'000), R"("2025-10-24T07:25:57.123456Z")"},
      {LocalTime(2025, 10, 24, 9, 25, 57, 0, 7200), R"("2025-10-24T09:25:57+02:00")"},
      {LocalTime(2025, 10, 24, 9, 25, 57, 500'000'000, 7200), R"("2025-10-24T09:25:57.5+02:00")"},
      {LocalTime(2025, 1, 2, 3, 4, 5, 1, -(5 * 3600 + 30 * 60)),
       R"("2025-01-02T03:04:05.000000001-05:30")"},
      {LocalTime(2024, 2, 29, 23, 59, 59, 999'999'999), R"("2024-02-29T23:59:59.999999999Z")"},
      {LocalTime(2025, 6, 1, 0, 0, 0, 0, 30), R"("2025-06-01T00:00:00+00:00")"},  // seconds
      {LocalTime(0, 1, 1, 0, 0, 0), R"("0000-01-01T00:00:00Z")"},
      {LocalTime(9999, 12, 31, 23, 59, 59), R"("9999-12-31T23:59:59Z")"},
      {LocalTime(1999, 12, 31, 20, 0, 0, 0, 23 * 3600 + 59 * 60), R"("1999-12-31T20:00:00+23:59")"},
      {LocalTime(1970, 1, 1, 0, 0, 0, 0, -(23 * 3600)), R"("1970-01-01T00:00:00-23:00")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.t), c.want) << c.want;
  // The year is the one shown at the time's offset.
  EXPECT_EQ(Json(LocalTime(9999, 12, 31, 23, 0, 0, 0, 3600)), R"("9999-12-31T23:00:00+01:00")");
}

// The bad times cover years outside 0 to 9999 as shown at the offset, offsets of a full day either
// way, and seconds at INT64_MAX.
TEST(JsonWriter, TimesThatCannotBeWrittenFailWithoutOutput) {
  const core::Time bad[] = {
      LocalTime(10000, 1, 1, 0, 0, 0),
      LocalTime(-1, 12, 31, 23, 59, 59),
      LocalTime(10000, 1, 1, 0, 30, 0, 0, 3600),  // still 9999 in UTC
      LocalTime(2025, 1, 1, 0, 0, 0, 0, 24 * 3600),
      LocalTime(2025, 1, 1, 0, 0, 0, 0, -24 * 3600),
      core::Time{INT64_MAX, 0, 3600},
  };
  for (const auto& t : bad) {
    std::string out = "kept";
    // The time is Article's fourth member, so an unchanged out shows that text for id, title and
    // tags is not left behind when the time fails.
    const auto err = json::Encode(out, Article{0, "", {}, t, {}});
    ASSERT_TRUE(err) << t.seconds;
    EXPECT_EQ(out, "kept");
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(err.Text().rfind("json: cannot encode time: ", 0), 0u) << err.Text();
  }
  EXPECT_EQ(json::Marshal(LocalTime(10000, 1, 1, 0, 0, 0)).error().Text(),
            "json: cannot encode time: year outside of range [0,9999]");
  EXPECT_EQ(json::Marshal(LocalTime(2025, 1, 1, 0, 0, 0, 0, 24 * 3600)).error().Text(),
            "json: cannot encode time: zone offset hour outside of range [0,23]");
}

// Encode appends after existing content and ends with a line feed, and a false return means
// success.
TEST(JsonWriter, EncodeAppendsTheValueAndALineFeed) {
  std::string out = "HTTP body: ";
  ASSERT_FALSE(json::Encode(out, std::map<std::string, std::string>{{"error", "a\"b\nc"}}));
  EXPECT_EQ(out, "HTTP body: {\"error\":\"a\\\"b\\nc\"}\n");
}

}  // namespace
