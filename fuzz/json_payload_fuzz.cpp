// Request bodies as the post handlers read them: the body collected up to its first JSON
// value (ValueCollector over the incremental Scanner), decoded into both payload records and
// validated. Beyond "no crash, no leak", every input must end in a value or in one of the
// reader's known error texts, and the pieces must agree with each other:
//   - reads of any size give the same outcome as one read of the whole body;
//   - a smaller body limit changes the outcome only into "http: request body too large";
//   - Unmarshal of the whole body agrees with decoding the collected value;
//   - what was decoded, written back with the writer, is valid JSON that decodes to the same
//     record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json.hpp"  // the API's payload records (cmd/api)
#include "json/json.hpp"

namespace {

// The outcome of collecting a body: the value's text, or the error's.
struct Collected {
  bool done = false;
  std::string text;

  bool operator==(const Collected&) const = default;
};

// Feeds `body` to a collector in reads of at most `step` bytes (0: as much as it asks for).
Collected Collect(std::string_view body, std::size_t limit, std::size_t step) {
  json::ValueCollector collector(limit);
  std::size_t pos = 0;
  while (collector.status() == json::ValueCollector::Status::kNeedMore) {
    const std::span<char> space = collector.Space();
    fuzz::Check(!space.empty(), "ValueCollector offered no space while it needs more");
    std::size_t n = std::min(space.size(), body.size() - pos);
    if (step != 0) n = std::min(n, step);
    body.copy(space.data(), n, pos);
    pos += n;
    collector.Commit(n);
  }
  if (collector.status() == json::ValueCollector::Status::kError) {
    return {false, collector.error().Text()};
  }
  return {true, collector.ReleaseValue()};
}

bool HasPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

bool IsReaderError(std::string_view text) {
  return HasPrefix(text,
                   {"invalid character ", "unexpected EOF", "EOF", "http: request body too large"});
}

bool IsDecodeError(std::string_view text) {
  return HasPrefix(text, {"json: unknown field ", "json: cannot unmarshal "});
}

// Every line of a validation failure names the member and the rule.
bool IsValidationText(std::string_view text) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    if (!text.starts_with("Key: '")) return false;
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return true;
}

bool SameRecord(const CreatePostPayload& a, const CreatePostPayload& b) {
  return a.Title == b.Title && a.Content == b.Content && a.Tags == b.Tags;
}

bool SameRecord(const UpdatePostPayload& a, const UpdatePostPayload& b) {
  return a.Title == b.Title && a.Content == b.Content;
}

template <class T>
void CheckRoundTrip(const T& decoded) {
  const auto text = json::Marshal(decoded);
  fuzz::Check(text.ok(), "the writer failed on a decoded payload", text.error().Text());
  const core::Error syntax = json::CheckSyntax(text.value());
  fuzz::Check(!syntax, "the writer produced text the scanner refuses", text.value());
  T again;
  const core::Error err = json::Unmarshal(text.value(), again);
  fuzz::Check(!err, "the writer's text does not decode", err.Text());
  fuzz::Check(SameRecord(decoded, again), "the writer's text decodes to another record",
              text.value());
}

// Decodes the collected value as a handler does, then checks the record.
template <class T>
void CheckPayload(std::string_view value, std::string_view body) {
  T payload;
  const core::Error err = json::DecodeChecked(value, payload);
  if (err) fuzz::Check(IsDecodeError(err.Text()), "unexpected decode error", err.Text());

  // The same body through Unmarshal: when it holds nothing but the value, the outcome agrees.
  T whole;
  const core::Error whole_err = json::Unmarshal(body, whole);
  if (whole_err) {
    const std::string& t = whole_err.Text();
    fuzz::Check(IsReaderError(t) || IsDecodeError(t), "unexpected Unmarshal error", t);
  }
  if (!json::CheckSyntax(body)) {
    fuzz::Check(whole_err.Text() == err.Text(), "Unmarshal and DecodeChecked disagree",
                whole_err.Text() + " | " + err.Text());
    fuzz::Check(SameRecord(whole, payload), "Unmarshal and DecodeChecked store different records");
  }

  if (!err) {
    const core::Error invalid = Validate.Struct(payload);
    if (invalid) {
      fuzz::Check(IsValidationText(invalid.Text()), "unexpected validation text", invalid.Text());
    }
  }
  CheckRoundTrip(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const Collected whole = Collect(body, json::kMaxBodyBytes, 0);
  if (!whole.done) {
    fuzz::Check(IsReaderError(whole.text), "unexpected reader error", whole.text);
  }

  // Chunk boundaries anywhere in the input must not change the outcome.
  const std::size_t step = 1 + size % 7;
  fuzz::Check(Collect(body, json::kMaxBodyBytes, step) == whole,
              "reading in small pieces changes the outcome");

  // A limit inside the body: the same outcome, or the body is too large.
  const std::size_t limit = std::max<std::size_t>(1, size / 2);
  const Collected bounded = Collect(body, limit, 0);
  if (bounded != whole) {
    fuzz::Check(!bounded.done && bounded.text == "http: request body too large",
                "a smaller limit changed the outcome", bounded.text);
    fuzz::Check(size > limit, "a body within the limit was too large");
  }

  if (!whole.done) return 0;
  const core::Error syntax = json::CheckSyntax(whole.text);
  fuzz::Check(!syntax, "the collected value is not one JSON value", syntax.Text());
  CheckPayload<CreatePostPayload>(whole.text, body);
  CheckPayload<UpdatePostPayload>(whole.text, body);
  return 0;
}
