// An incremental JSON syntax checker. It is fed a text chunk by chunk and tells when the
// first JSON value has ended (and where), or where the first syntax error stands.
//
// Syntax errors read "invalid character <c> <place>", e.g. "invalid character '1' after
// object key"; QuoteChar describes how <c> is shown. At the end of the input it reports
// "EOF" when nothing but white space came and "unexpected EOF" inside a value.
//
// A value that can only be seen to end at the next byte (a number, a literal, a top-level
// string) ends at that byte or at the end of the input; an object or array ends at its
// closing bracket, without looking further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace json {

// The deepest nesting of objects and arrays accepted.
inline constexpr std::size_t kMaxDepth = 10000;

// How a byte is shown in a syntax error, between single quotes: printable ASCII as itself
// ('x', '"'), a single quote and a backslash with a backslash before them ('\'', '\\'),
// \a \b \f \n \r \t \v by their short escapes, every other byte (other control characters,
// DEL and each byte from 0x80 up) as \x and two lower-case hex digits ('\x00', '\xc3').
std::string QuoteChar(unsigned char c);

// The errors at the end of the input.
const core::Error& ErrEOF();
const core::Error& ErrUnexpectedEOF();

class Scanner {
 public:
  enum class Status : std::uint8_t { kNeedMore, kDone, kError };

  // Checks the next chunk of the input. Once the status is kDone or kError it no longer
  // changes and later chunks are ignored.
  Status Feed(std::string_view chunk);

  // Marks the end of the input.
  Status Finish();

  Status status() const noexcept { return status_; }
  // Bytes from the start of the input to the end of the first value (when kDone).
  std::size_t ValueEnd() const noexcept { return value_end_; }
  const core::Error& error() const noexcept { return error_; }

 private:
  enum class State : std::uint8_t;
  enum class Frame : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // Each step handles one byte; false when it stopped the scan (value done or error).
  bool Step(unsigned char c, std::size_t pos);
  bool BeginValue(unsigned char c);
  bool EndValue(unsigned char c, std::size_t pos);
  bool Push(unsigned char c, Frame frame);
  bool Pop(std::size_t pos);
  bool Literal(unsigned char c, char expected, State next, std::string_view place);
  bool Fail(unsigned char c, std::string_view place);
  std::size_t SkipStringBody(std::string_view chunk, std::size_t i) const noexcept;

  State state_{};
  Status status_ = Status::kNeedMore;
  std::vector<Frame> stack_;
  std::size_t consumed_ = 0;  // bytes of earlier chunks
  std::size_t value_end_ = 0;
  bool seen_value_byte_ = false;
  core::Error error_;
};

}  // namespace json
