/*
 * Implements ValueCollector. The buffer grows by doubling from 1024 bytes up to the limit, and
 * each committed chunk is fed to the scanner. Once the limit is filled, a single probe byte is
 * offered to tell an oversized body from one that ends there. After the status leaves kNeedMore it
 * sticks: Space returns nothing and Commit and Abort change nothing.
 */
#include "json/collector.hpp"

#include <algorithm>
#include <utility>

namespace json {

const core::Error& ErrBodyTooLarge() {
  static const core::Error err = core::Error::New("http: request body too large");
  return err;
}

std::span<char> ValueCollector::Space() {
  if (status_ != Status::kNeedMore) return {};
  if (filled_ == limit_) return {&probe_, 1};
  if (filled_ == buf_.size()) {
    // With a limit of 3000 the sizes go 1024, 2048, 3000. The buffer grows only when it is full,
    // so `filled_` always stays within the buffer's size.
    buf_.resize(std::min(limit_, std::max(kFirstChunk, buf_.size() * 2)));
  }
  return {buf_.data() + filled_, buf_.size() - filled_};
}

ValueCollector::Status ValueCollector::Commit(std::size_t n) {
  if (status_ != Status::kNeedMore) return status_;
  if (n > 0 && filled_ == limit_) {
    // The probe byte arrived: the body goes on past the limit.
    status_ = Status::kError;
    error_ = ErrBodyTooLarge();
    return status_;
  }
  if (n == 0) {
    status_ = scanner_.Finish();
  } else {
    status_ = scanner_.Feed(std::string_view(buf_.data() + filled_, n));
    filled_ += n;
  }
  if (status_ == Status::kError) error_ = scanner_.error();
  return status_;
}

void ValueCollector::Abort(core::Error err) {
  if (status_ != Status::kNeedMore) return;
  status_ = Status::kError;
  error_ = std::move(err);
}

std::string_view ValueCollector::Value() const noexcept {
  if (status_ != Status::kDone) return {};
  // ValueEnd is an offset from the first byte fed, which is buf_[0], so it indexes the buffer
  // directly.
  return std::string_view(buf_.data(), scanner_.ValueEnd());
}

std::string ValueCollector::ReleaseValue() {
  if (status_ != Status::kDone) return {};
  buf_.resize(scanner_.ValueEnd());
  return std::move(buf_);
}

}  // namespace json
