/*
 * Unit tests for a JSON decoder that fills C++ structs, each described by a JsonMembers overload
 * picked through json::Tag. A JsonMembers overload lists, for each member, the name used in error
 * text, the JSON key and the member pointer. Every test decodes through ReadInto and then checks
 * what was stored. The tests cover key matching, error text for unknown members, wrong kinds and
 * syntax, null handling, UTF-8 repair, Marshal round trips, RFC 3339 times, and the Quote and
 * EqualFold helpers used in messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "json/decoder.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"

namespace {

using Tags = std::optional<std::vector<std::string>>;

// Its JSON keys differ from its member names; for example, Labels is read from "tags". Labels is
// optional, so a null list can be told apart from an empty one.
struct Payload {
  std::string Title;
  std::string Content;
  Tags Labels;
  std::int64_t Count = 0;
};
// Error text joins the record name and the JSON key, as in "Payload.title". Incoming keys are
// looked up here, first exactly and then ignoring letter case.
constexpr auto JsonMembers(json::Tag<Payload>) {
  return json::Record<Payload>("Payload", json::Field("Title", "title", &Payload::Title),
                               json::Field("Content", "content", &Payload::Content),
                               json::Field("Labels", "tags", &Payload::Labels),
                               json::Field("Count", "count", &Payload::Count));
}

struct Person {
  std::int64_t ID = 0;
  std::string Name;
  friend bool operator==(const Person&, const Person&) = default;
};
constexpr auto JsonMembers(json::Tag<Person>) {
  // The one-name Field form makes "ID" both the name and the key, as the nested error "Person.ID"
  // shows.
  return json::Record<Person>("Person", json::Field("ID", &Person::ID),
                              json::Field("Name", "name", &Person::Name));
}

// Mixes a nested record, an optional list of records, a time, a map, a bool and a 32-bit integer,
// so errors can name types such as []Person and map[string]string.
struct Entry {
  std::string Text;
  Person By;
  std::optional<std::vector<Person>> Others;
  core::Time At;
  std::map<std::string, std::string> Meta;
  bool Flag = false;
  std::int32_t Small = 0;
};
constexpr auto JsonMembers(json::Tag<Entry>) {
  return json::Record<Entry>(
      "Entry", json::Field("Text", "text", &Entry::Text), json::Field("By", "by", &Entry::By),
      json::Field("Others", "others", &Entry::Others), json::Field("At", "at", &Entry::At),
      json::Field("Meta", "meta", &Entry::Meta), json::Field("Flag", "flag", &Entry::Flag),
      json::Field("Small", "small", &Entry::Small));
}

// Two members whose names differ only in letter case.
struct Cased {
  std::string Lower;
  std::string Upper;
};
// "k" and "K" fold to the same key, so only exact matching can send each one to its own member.
constexpr auto JsonMembers(json::Tag<Cased>) {
  return json::Record<Cased>("Cased", json::Field("Lower", "k", &Cased::Lower),
                             json::Field("Upper", "K", &Cased::Upper));
}

// Returns the decode error as text, so an empty string means success.
template <class T>
std::string ReadInto(std::string_view text, T& dst) {
  return json::Unmarshal(text, dst).Text();
}

TEST(JsonReader, FillsARecord) {
  Payload p;
  // Whitespace around the top-level value is allowed.
  EXPECT_EQ(ReadInto(R"( {"title":"a","content":"b c","tags":["x","y"],"count":-12} )", p), "");
  EXPECT_EQ(p.Title, "a");
  EXPECT_EQ(p.Content, "b c");
  EXPECT_EQ(p.Labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.Count, -12);
}

TEST(JsonReader, MatchesNamesExactlyFirstThenIgnoringCase) {
  // None of these keys matches "title" exactly, so each one reaches Title through case folding.
  for (const char* body : {R"({"Title":"t"})", R"({"TITLE":"t"})", R"({"tItLe":"t"})"}) {
    Payload p;
    EXPECT_EQ(ReadInto(body, p), "") << body;
    EXPECT_EQ(p.Title, "t") << body;
  }
  Cased c;
  // Both keys have exact matches, so each goes to its own member in either order. Folding alone
  // would put both into one member.
  EXPECT_EQ(ReadInto(R"({"K":"upper","k":"lower"})", c), "");
  EXPECT_EQ(c.Lower, "lower");
  EXPECT_EQ(c.Upper, "upper");

  // Case folding goes beyond ASCII: the long s folds to s.
  Payload p;
  // Labels ends up present but empty, not nullopt, and "COUNT" folds to "count".
  EXPECT_EQ(ReadInto("{\"TAG\xc5\xbf\":[],\"COUNT\":3}", p), "");
  EXPECT_EQ(p.Labels, std::vector<std::string>{});
  EXPECT_EQ(p.Count, 3);
  // U+0130 has no simple folding to i, so the key stays unknown. The message shows the decoded
  // character, not the escape.
  EXPECT_EQ(ReadInto(R"({"title\u0130":"x"})", p), R"(json: unknown field "titleİ")");
}

TEST(JsonReader, UnknownMembersAreReportedAfterTheWholeValue) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"extra":1})", R"(json: unknown field "extra")"},
      {R"({"title":"a","extra":{"deep":[1,{"x":"}"}]},"content":"c"})",
       R"(json: unknown field "extra")"},
      {R"({"a\"b\\c":1})", R"(json: unknown field "a\"b\\c")"},
      {R"({"\n\t\u0001\u007f\u00a0\u200b\ud800":1})",
       R"(json: unknown field "\n\t\x01\x7f\u00a0\u200b�")"},
      {R"({"é😀\u00ad\uFEFF\ue000":1})", R"(json: unknown field "é😀\u00ad\ufeff\ue000")"},
      {"{\"\xff\":1}", R"(json: unknown field "�")"},
      {R"({"tags":[],"extra":1,"title":5})", R"(json: unknown field "extra")"},
      {R"({"title":5,"extra":1})",
       "json: cannot unmarshal number into Payload.title of type string"},
  };
  for (const auto& c : cases) {
    Payload p;
    EXPECT_EQ(ReadInto(c.body, p), c.error) << c.body;
  }
  // Members after the unknown one are still stored.
  Payload p;
  // Decoding goes on past the unknown member, so "content" is still stored.
  EXPECT_EQ(ReadInto(R"({"extra":1,"content":"kept"})", p), R"(json: unknown field "extra")");
  EXPECT_EQ(p.Content, "kept");
  // Unless the caller accepts unknown members.
  Payload lenient;
  // The error object tests false when there is no error.
  EXPECT_FALSE(
      json::Unmarshal(R"({"extra":1,"title":"t"})", lenient, json::UnknownFields::kIgnore));
  EXPECT_EQ(lenient.Title, "t");
}

TEST(JsonReader, WrongKindsNameTheKindTheMemberAndTheType) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A plain kind mismatch omits the literal. A number that fits the kind but not the integer type
  // quotes it: a fraction, an exponent, or a value one past the int64 range (9223372036854775808
  // is 2^63). At top level the message says "value of type Payload". A bad list element names the
  // element type, string, not []string.
  const Case cases[] = {
      {R"({"title":1})", "json: cannot unmarshal number into Payload.title of type string"},
      {R"({"title":true})", "json: cannot unmarshal bool into Payload.title of type string"},
      {R"({"title":["a"]})", "json: cannot unmarshal array into Payload.title of type string"},
      {R"({"title":{}})", "json: cannot unmarshal object into Payload.title of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Payload.tags of type []string"},
      {R"({"tags":{"a":1}})", "json: cannot unmarshal object into Payload.tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into Payload.tags of type string"},
      {R"({"count":"1"})", "json: cannot unmarshal string into Payload.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Payload.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into Payload.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Payload.count of type int64"},
      {R"({"count":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Payload.count of type int64"},
      {R"([{"title":"a"}])", "json: cannot unmarshal array into value of type Payload"},
      {R"("text")", "json: cannot unmarshal string into value of type Payload"},
      {"0", "json: cannot unmarshal number into value of type Payload"},
      {"false", "json: cannot unmarshal bool into value of type Payload"},
      {R"({"title":1,"content":2})",
       "json: cannot unmarshal number into Payload.title of type string"},
  };
  for (const auto& c : cases) {
    Payload p;
    EXPECT_EQ(ReadInto(c.body, p), c.error) << c.body;
  }
  struct NestedCase {
    std::string body;
    std::string error;
  };
  // Errors name the innermost record and key, so a bad ID inside "by" reports Person.ID. A bad map
  // value names the value type string. 2147483648 is 2^31, one past int32. A bad time string is
  // quoted and tagged "(RFC 3339)".
  const NestedCase nested[] = {
      {R"({"by":{"ID":"7"}})", "json: cannot unmarshal string into Person.ID of type int64"},
      {R"({"by":[]})", "json: cannot unmarshal array into Entry.by of type Person"},
      {R"({"others":[{"name":1}]})",
       "json: cannot unmarshal number into Person.name of type string"},
      {R"({"others":{}})", "json: cannot unmarshal object into Entry.others of type []Person"},
      {R"({"meta":{"a":1}})", "json: cannot unmarshal number into Entry.meta of type string"},
      {R"({"meta":[]})", "json: cannot unmarshal array into Entry.meta of type map[string]string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into Entry.flag of type bool"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into Entry.small of type int32"},
      {R"({"at":5})", "json: cannot unmarshal number into Entry.at of type Time"},
      {R"({"at":"2025-13-01T00:00:00Z"})",
       R"(json: cannot unmarshal string "2025-13-01T00:00:00Z" into Entry.at of type Time (RFC 3339))"},
  };
  for (const auto& c : nested) {
    Entry e;
    EXPECT_EQ(ReadInto(c.body, e), c.error) << c.body;
  }
  // The rest of the value is still stored after a wrong kind.
  Payload p;
  // Decoding continues after a wrong kind, so later members are still stored.
  EXPECT_NE(ReadInto(R"({"title":1,"content":"c","count":4})", p), "");
  EXPECT_EQ(p.Content, "c");
  EXPECT_EQ(p.Count, 4);
}

// The whole input is checked for syntax before anything is stored, so a syntax error hides the
// unknown "extra" and the wrong-kind title. Bytes after the top-level value are also a syntax
// error.
TEST(JsonReader, SyntaxErrorsComeBeforeAnyOtherError) {
  Payload p;
  EXPECT_EQ(ReadInto(R"({"extra":1,"title":2,"content":})", p),
            "invalid character '}' looking for beginning of value");
  EXPECT_EQ(p.Title, "");  // nothing was stored
  EXPECT_EQ(ReadInto(R"({"title":"a"} x)", p), "invalid character 'x' after top-level value");
  // Empty input reports plain "EOF".
  EXPECT_EQ(ReadInto("", p), "EOF");
}

TEST(JsonReader, NullSemantics) {
  Payload p{"title", "content", std::vector<std::string>{"t"}, 9};
  // Null leaves strings and integers as they were but resets the optional list to nullopt.
  EXPECT_EQ(ReadInto(R"({"title":null,"content":null,"count":null,"tags":null})", p), "");
  EXPECT_EQ(p.Title, "title");
  EXPECT_EQ(p.Content, "content");
  EXPECT_EQ(p.Count, 9);
  EXPECT_EQ(p.Labels, std::nullopt);

  // An empty array gives a present, empty list, unlike null.
  EXPECT_EQ(ReadInto(R"({"tags":[]})", p), "");
  EXPECT_EQ(p.Labels, std::vector<std::string>{});
  // A null element becomes an empty string inside the list.
  EXPECT_EQ(ReadInto(R"({"tags":["a",null,"b"]})", p), "");
  EXPECT_EQ(p.Labels, (std::vector<std::string>{"a", "", "b"}));

  Payload untouched{"t", "c", std::nullopt, 1};
  // A top-level null leaves the whole record unchanged.
  EXPECT_EQ(ReadInto(" null ", untouched), "");
  EXPECT_EQ(untouched.Title, "t");
  EXPECT_EQ(untouched.Count, 1);

  // A wrong kind leaves an absent list absent.
  Payload absent;
  EXPECT_NE(ReadInto(R"({"tags":"x"})", absent), "");
  EXPECT_EQ(absent.Labels, std::nullopt);

  Entry e;
  e.Meta = {{"k", "v"}};
  e.By = {1, "n"};
  // Null clears a map but leaves a nested record as it was, and sets an absent optional list to
  // nullopt.
  EXPECT_EQ(ReadInto(R"({"meta":null,"by":null,"others":null})", e), "");
  EXPECT_TRUE(e.Meta.empty());
  EXPECT_EQ(e.By, (Person{1, "n"}));
}

TEST(JsonReader, TextsBecomeValidUtf8) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("a\ud800b")",
       "a\ufffd"
       "b"},
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\udc00\ud800")", "\ufffd\ufffd"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {"\"a\xff"
       "b\"",
       "a\ufffd"
       "b"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "é😀"},
      {"\"<&>\u2028\"", "<&>\u2028"},
  };
  for (const auto& c : cases) {
    // The "old" start value shows that decoding overwrites the string rather than appending to it.
    std::string got = "old";
    EXPECT_EQ(ReadInto(c.body, got), "") << c.body;
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(JsonReader, NestedRecordsListsMapsAndTimesRoundTrip) {
  const core::Time at{63'896'923'557, 123'456'000, 7200};
  Entry in{
      "text", {1, "ann"}, std::vector<Person>{{2, "bo"}, {3, "cy"}}, at, {{"b", "2"}, {"a", "1"}},
      true,   -5};
  // Marshal returns a value with ok() and value(), and its text feeds straight back into the
  // decoder.
  const auto text = json::Marshal(in);
  ASSERT_TRUE(text.ok());
  Entry out;
  ASSERT_EQ(ReadInto(text.value(), out), "") << text.value();
  EXPECT_EQ(out.Text, in.Text);
  EXPECT_EQ(out.By, in.By);
  EXPECT_EQ(out.Others, in.Others);
  EXPECT_EQ(out.At, in.At);
  EXPECT_EQ(out.Meta, in.Meta);
  EXPECT_EQ(out.Flag, true);
  EXPECT_EQ(out.Small, -5);
}

TEST(JsonReader, ParsesRfc3339Times) {
  const auto t = json::ParseTime("2025-10-24T09:25:57.5+02:00");
  ASSERT_TRUE(t);
  // Marshalling gives back the exact input text, so the fraction and the +02:00 offset are kept.
  // Unix() counts UTC seconds, so 09:25:57+02:00 counts as 07:25:57Z.
  EXPECT_EQ(json::Marshal(*t).value(), R"("2025-10-24T09:25:57.5+02:00")");
  EXPECT_EQ(t->Unix(), 1761290757);
  // Year 1, midnight UTC, equals a default-constructed Time.
  EXPECT_EQ(json::ParseTime("0001-01-01T00:00:00Z"), core::Time{});
  // The rejected inputs are: a date without a time, a space separator, Feb 29 in 2025, hour 24, no
  // zone, an empty fraction, ten fraction digits, a one-digit offset hour, offset hour 24, and
  // trailing bytes.
  for (const char* bad :
       {"", "2025-10-24", "2025-10-24 09:25:57Z", "2025-02-29T00:00:00Z", "2025-10-24T24:00:00Z",
        "2025-10-24T09:25:57", "2025-10-24T09:25:57.Z", "2025-10-24T09:25:57.1234567891Z",
        "2025-10-24T09:25:57+2:00", "2025-10-24T09:25:57+24:00", "2025-10-24T09:25:57Zx"}) {
    EXPECT_FALSE(json::ParseTime(bad)) << bad;
  }
}

TEST(JsonText, QuoteLikeErrorMessagesShowNames) {
  EXPECT_EQ(json::Quote(""), R"("")");
  EXPECT_EQ(json::Quote("a b"), R"("a b")");
  EXPECT_EQ(json::Quote("\"\\"), R"("\"\\")");
  EXPECT_EQ(json::Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(json::Quote(std::string("\0\x1b\x7f", 3)), R"("\x00\x1b\x7f")");
  EXPECT_EQ(json::Quote("\xc2\x85\xc2\xa0"), R"("\u0085\u00a0")");
  EXPECT_EQ(json::Quote("\xf3\xa0\x80\x81"), R"("\U000e0001")");
  EXPECT_EQ(json::Quote("\xff"
                        "a\xc3"),
            R"("\xffa\xc3")");
  EXPECT_EQ(json::Quote("Grüße, Ωμέγα, Привет, 日本, 😀"), R"("Grüße, Ωμέγα, Привет, 日本, 😀")");
}

TEST(JsonText, FoldsLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // EqualFold uses simple one-to-one folding: the Kelvin and Angstrom signs match their letters,
  // but "ß" never matches "SS" and i never matches dotless or dotted capital I.
  const Case cases[] = {
      {"title", "TITLE", true},
      {"title", "titles", false},
      {"", "", true},
      {"k", "\u212a", true},         // Kelvin sign
      {"s", "\u017f", true},         // long s
      {"\u00e5", "\u212b", true},    // Angstrom sign
      {"Straße", "STRASSE", false},  // no full folding
      {"\u00df", "\u1e9e", true},    // sharp s, capital sharp s
      {"ÀÉÎÕÜ", "àéîõü", true},
      {"\u00ff", "\u0178", true},
      {"ĀăĹľŽ", "āĂĺĽž", true},
      {"µ", "Μ", true},  // micro sign and capital mu
      {"σς", "ΣΣ", true},
      {"ΆΈΌΏ", "άέόώ", true},
      {"θϑϴ", "ΘΘΘ", true},
      {"ЁЖЯ", "ёжя", true},
      {"ѢӀ", "ѣӏ", true},
      {"i", "\u0131", false},  // dotless i has no simple folding
      {"i", "\u0130", false},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
