/*
 * Checks store::EncodeTags and store::DecodeTags, which turn a tag list into a brace-delimited
 * array literal and back. The encoder wraps each element in double quotes and escapes `"` and `\`
 * with a backslash, so `NULL`, commas and braces survive as plain text; an absent list stays
 * absent. The decoder takes bare or quoted elements. It rejects a bare NULL, nested dimensions and
 * malformed text, and the round trip must give back the exact input.
 */
#include <gtest/gtest.h>

#include "store/tags.hpp"

namespace {

using Tags = std::vector<std::string>;

TEST(EncodeTags, AbsentEmptyAndQuoted) {
  EXPECT_EQ(store::EncodeTags(std::nullopt), std::nullopt);
  EXPECT_EQ(store::EncodeTags(Tags{}), "{}");
  EXPECT_EQ(store::EncodeTags(Tags{"a", ""}), R"({"a",""})");
  EXPECT_EQ(store::EncodeTags(Tags{R"(say "hi")", R"(back\slash)", "NULL", "a,b", "{x}"}),
            R"({"say \"hi\"","back\\slash","NULL","a,b","{x}"})");
}

TEST(DecodeTags, ValidLiterals) {
  struct Case {
    std::string text;
    Tags want;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{a}", {"a"}},
      {"{a,b,c}", {"a", "b", "c"}},
      {R"({"a b","c,d","{e}"})", {"a b", "c,d", "{e}"}},
      {R"({"say \"hi\"","back\\slash"})", {R"(say "hi")", R"(back\slash)"}},
      {R"({"NULL",""})", {"NULL", ""}},
      {"{héllo,日本}", {"héllo", "日本"}},
  };
  for (const auto& c : cases) {
    auto got = store::DecodeTags(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DecodeTags, RejectsNullElementsDimensionsAndGarbage) {
  // An empty element has to be written as `""`, so `{a,,b}` and `{a,}` fail. A lowercase bare
  // `null` is also refused, as in `{a,null}`.
  for (const char* text : {"{NULL}", "{a,null}", "{{a,b},{c,d}}", "", "a,b", "{a", "{\"a}", "{a}x",
                           "{a,,b}", "{a,}"}) {
    EXPECT_FALSE(store::DecodeTags(text).ok()) << text;
  }
}

TEST(Tags, RoundTrip) {
  // This list holds every character that needs quoting or escaping, plus an empty string and a
  // literal `NULL`.
  const Tags tags{"plain", "with space", "com,ma", "{brace}", R"("quote")", R"(\)", "NULL", ""};
  auto encoded = store::EncodeTags(tags);
  ASSERT_TRUE(encoded);
  auto decoded = store::DecodeTags(*encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, tags);
}

}  // namespace
