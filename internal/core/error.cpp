/*
 * Errors are shared pointers to immutable nodes, so copies are cheap and compare equal under ==.
 * New makes a fresh identity; Wrap and WithCause link a cause, and Is walks that chain comparing
 * node addresses.
 */
#include "core/error.hpp"

namespace core {

struct Error::Node {
  std::string text;
  Error cause;
  const Node* identity = nullptr;  // the sentinel this error stands for, if any
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error(), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, nullptr}));
}

Error Error::WithCause(const Error& sentinel, const Error& cause) {
  // An empty cause adds nothing, so the sentinel itself comes back, still equal to it under ==.
  if (!cause) return sentinel;
  std::string text = sentinel.Text() + ": " + cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, sentinel.node_.get()}));
}

const std::string& Error::Text() const noexcept {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const noexcept {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    // The identity test lets a WithCause result match its sentinel even though its own node
    // differs.
    if (n == target.node_.get() || n->identity == target.node_.get()) return true;
  }
  return false;
}

Error Error::Unwrap() const {
  return node_ ? node_->cause : Error();
}

}  // namespace core
