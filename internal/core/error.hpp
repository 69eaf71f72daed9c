// Error values in the style the whole service uses: failures are returned, never thrown.
//
// An Error is either empty (no failure) or refers to an immutable node holding its text.
// Fixed errors (sentinels) are made once with Error::New and recognised by identity through
// Is(), which also looks through every error that wraps them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);

  // "prefix: cause", with `cause` reachable through Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error that is `sentinel` by identity but carries `cause` in its text
  // ("sentinel text: cause text") and in its chain.
  static Error WithCause(const Error& sentinel, const Error& cause);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The message; empty for no error.
  const std::string& Text() const noexcept;

  // True when this error, or any error it wraps, is `target` by identity.
  bool Is(const Error& target) const noexcept;

  // The wrapped error, or an empty one.
  Error Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Errors whose text is only known at run time; each call makes a new identity.
inline Error Errorf(std::string text) {
  return Error::New(std::move(text));
}

}  // namespace core
