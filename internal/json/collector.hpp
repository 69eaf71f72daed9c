// Gathers a request body up to the end of its first JSON value, under a byte limit, without
// doing any I/O itself: the caller reads into Space() and reports with Commit().
//
//   ValueCollector c(limit);
//   while (c.status() == ValueCollector::Status::kNeedMore) {
//     n = read(c.Space());      // 0 at the end of the body
//     c.Commit(n);
//   }
//
// The value must end within the first `limit` bytes. When it has not, one more byte is asked
// for: if the body goes on the error is "http: request body too large", if it ends there the
// scanner decides (a number can end with the body; anything else is "unexpected EOF").
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/scanner.hpp"

namespace json {

// The request body limit of the JSON reader.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

const core::Error& ErrBodyTooLarge();

class ValueCollector {
 public:
  using Status = Scanner::Status;

  explicit ValueCollector(std::size_t limit = kMaxBodyBytes) : limit_(limit) {}

  // Where the next read goes; not empty while the status is kNeedMore.
  std::span<char> Space();
  // `n` bytes were read into Space(); 0 means the body has ended.
  Status Commit(std::size_t n);
  // Stops with a read error of the caller's.
  void Abort(core::Error err);

  Status status() const noexcept { return status_; }
  // The first value's text (kDone).
  std::string_view Value() const noexcept;
  // Moves the first value's text out (kDone).
  std::string ReleaseValue();
  const core::Error& error() const noexcept { return error_; }

 private:
  static constexpr std::size_t kFirstChunk = 1024;

  std::size_t limit_;
  std::string buf_;
  std::size_t filled_ = 0;
  char probe_ = 0;  // the byte past the limit, read only to see whether the body goes on
  Scanner scanner_;
  Status status_ = Status::kNeedMore;
  core::Error error_;
};

}  // namespace json
