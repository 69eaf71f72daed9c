// Content-Type detection for response bodies that were sent without one: a small subset of the
// WHATWG MIME sniffing algorithm (HTML and a few binary signatures, byte-order marks, and the
// binary-or-text decision).
#pragma once

#include <string_view>

namespace http {

// Looks at no more than the first 512 bytes of `data`. Never fails: text that matches no
// signature is "text/plain; charset=utf-8", binary that matches none is
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data) noexcept;

}  // namespace http
