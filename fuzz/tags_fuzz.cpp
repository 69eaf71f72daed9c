// The tags column's array literal: decoding never fails other than with a "malformed array
// literal" or NULL-element error, and what decodes encodes back to a literal that decodes to
// the same list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "store/tags.hpp"

namespace {

bool KnownError(std::string_view text) {
  return text.starts_with("malformed array literal \"") || text == "array contains a NULL element";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = store::DecodeTags(text);
  if (!decoded.ok()) {
    fuzz::Check(KnownError(decoded.error().Text()), "unexpected DecodeTags error",
                decoded.error().Text());
    return 0;
  }

  const std::optional<std::string> encoded = store::EncodeTags(decoded.value());
  fuzz::Check(encoded.has_value(), "EncodeTags gave NULL for a present list");
  const auto again = store::DecodeTags(*encoded);
  fuzz::Check(again.ok(), "EncodeTags wrote a literal DecodeTags refuses", *encoded);
  fuzz::Check(again.value() == decoded.value(), "EncodeTags' literal decodes to another list",
              *encoded);
  return 0;
}
