// Duration texts: whatever ParseDuration accepts, FormatDuration writes back in a form that
// parses to the same number of nanoseconds. The first eight bytes, taken as a number, check
// the same round trip from the other side, for values no text in the corpus would reach.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/duration.hpp"

namespace {

void CheckRoundTrip(std::int64_t value) {
  const std::string text = core::FormatDuration(value);
  const auto back = core::ParseDuration(text);
  fuzz::Check(back.has_value(), "FormatDuration wrote a text ParseDuration refuses", text);
  fuzz::Check(*back == value, "FormatDuration's text parses to another value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = core::ParseDuration(text)) CheckRoundTrip(*parsed);

  if (size >= sizeof(std::int64_t)) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    CheckRoundTrip(raw);
  }
  return 0;
}
