/*
 * Tests env::GetString, env::GetInt and env::ParseInt64, which read environment variables and
 * return a fallback when a variable is unset or, for integers, is not a strict base-ten int64.
 * Each case sets or clears a real variable through ScopedVariable, which restores the earlier
 * state when it leaves scope. This lets the cases reuse one name without leaking into each other
 * or into later tests. The Config tests replay six configuration lookups with their built-in
 * fallbacks, first with every variable absent and then with odd values present.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "env/env.hpp"

namespace {

// Every table case reuses this one name; each case's ScopedVariable is destroyed before the next
// case sets the name again.
constexpr const char* kVar = "API_ENV_TEST_VARIABLE";

// Sets or removes one variable for the length of a test and restores the previous state.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a std::string before Apply runs, because setenv and unsetenv
    // may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  // Restores through the same path, so a variable that was absent is unset again rather than left
  // present and empty.
  ~ScopedVariable() { Apply(old_); }
  // Copying is deleted so that exactly one object restores a given variable. Declaring the copy
  // members also suppresses implicit moves, which is why the Config test builds its array through
  // std::optional::emplace.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  // Not owned: the name must outlive the object, which holds for the string literals used here.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GetString, ReturnsThePresentValueUnchangedElseTheFallback) {
  const struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"", ""},  // present but empty is still present
      {":9090", ":9090"},
      {"  padded  ", "  padded  "},  // no trimming
      {"\"quoted\"", "\"quoted\""},  // no unquoting
      {"MiXeD", "MiXeD"},            // no case folding
      {"15m", "15m"},
      {"not a duration", "not a duration"},  // not judged here
      {"postgres://u@h:1/d?sslmode=disable", "postgres://u@h:1/d?sslmode=disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    ScopedVariable var(kVar, c.value);
    EXPECT_EQ(env::GetString(kVar, "fallback"), c.want);
  }
}

TEST(GetInt, ParsesBaseTenInt64ElseReturnsTheFallback) {
  constexpr std::int64_t kFallback = 5;
  // Accepted: an optional single sign, ASCII digits, leading zeros and both int64 limits.
  // Everything else gets the fallback with no error reported, including blanks, exponents, hex,
  // separators, a trailing point and values one past either limit.
  const struct {
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {
      {std::nullopt, kFallback},
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // Everything else falls back, silently.
      {"", kFallback},
      {" 12", kFallback},
      {"12 ", kFallback},
      {"\t12", kFallback},
      {"1e3", kFallback},
      {"0x10", kFallback},
      {"1_000", kFallback},
      {"1,000", kFallback},
      {"1.0", kFallback},
      {"12.", kFallback},
      {"ten", kFallback},
      {"12abc", kFallback},
      {"+", kFallback},
      {"-", kFallback},
      {"--3", kFallback},
      {"+-3", kFallback},
      {"\xD9\xA1", kFallback},  // ARABIC-INDIC DIGIT ONE: decimal digits are ASCII only
      {"9223372036854775808", kFallback},
      {"-9223372036854775809", kFallback},
      {"18446744073709551616", kFallback},
      {"99999999999999999999999999", kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    ScopedVariable var(kVar, c.value);
    EXPECT_EQ(env::GetInt(kVar, kFallback), c.want);
  }
}

TEST(GetInt, FallbackIsReturnedAsGiven) {
  ScopedVariable var(kVar, "junk");
  EXPECT_EQ(env::GetInt(kVar, -42), -42);
  // The fallback comes back unchanged, even at the int64 minimum.
  EXPECT_EQ(env::GetInt(kVar, std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::min());
}

// The six configuration variables with none of them set give the built-in fallbacks.
TEST(Config, AbsentVariablesGiveTheirFallbacks) {
  const char* const names[] = {
      "ADDR", "DB_ADDR", "DB_MAX_OPEN_CONNS", "DB_MAX_IDLE_CONNS", "DB_MAX_IDLE_TIME", "ENV"};
  // One slot per name; each clears its variable now and restores it when the test ends.
  std::optional<ScopedVariable> cleared[6];
  for (int i = 0; i < 6; ++i) cleared[i].emplace(names[i], std::nullopt);

  const std::string dev_url = "postgres://apiowner@localhost:5433/vellora?sslmode=disable";
  EXPECT_EQ(env::GetString("ADDR", ":8081"), ":8081");
  EXPECT_EQ(env::GetString("DB_ADDR", dev_url), dev_url);
  EXPECT_EQ(env::GetInt("DB_MAX_OPEN_CONNS", 5), 5);
  EXPECT_EQ(env::GetInt("DB_MAX_IDLE_CONNS", 5), 5);
  EXPECT_EQ(env::GetString("DB_MAX_IDLE_TIME", "15m"), "15m");
  EXPECT_EQ(env::GetString("ENV", "development"), "development");
}

TEST(Config, PresentVariablesOverrideTheFallbacks) {
  ScopedVariable addr("ADDR", "");
  ScopedVariable db_addr("DB_ADDR", "");
  ScopedVariable open("DB_MAX_OPEN_CONNS", "+12");
  ScopedVariable idle("DB_MAX_IDLE_CONNS", "1e3");
  ScopedVariable idle_time("DB_MAX_IDLE_TIME", "soon");
  ScopedVariable environment("ENV", "");

  EXPECT_EQ(env::GetString("ADDR", ":8081"), "");  // run() replaces it later, with a warning
  EXPECT_EQ(env::GetString("DB_ADDR", "postgres://x"), "");
  EXPECT_EQ(env::GetInt("DB_MAX_OPEN_CONNS", 5), 12);
  // 1e3 is not a plain base-ten integer, so the fallback 5 wins even though the variable is set.
  EXPECT_EQ(env::GetInt("DB_MAX_IDLE_CONNS", 5), 5);
  // GetString does no duration check, so an unparsable value comes back as given.
  EXPECT_EQ(env::GetString("DB_MAX_IDLE_TIME", "15m"), "soon");
  EXPECT_EQ(env::GetString("ENV", "development"), "");
}

TEST(ParseInt64, AgreesWithGetInt) {
  std::int64_t out = 99;
  EXPECT_TRUE(env::ParseInt64("-17", out));
  EXPECT_EQ(out, -17);
  out = 99;
  // Trailing characters and empty input are refused; the value left in out after a failure is not
  // checked.
  EXPECT_FALSE(env::ParseInt64("17x", out));
  EXPECT_FALSE(env::ParseInt64("", out));
}

}  // namespace
