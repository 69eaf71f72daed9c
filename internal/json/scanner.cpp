/*
 * Checks JSON syntax one byte at a time with a state machine. `state_` says what the next byte may
 * be inside the current token, and `stack_` holds one frame for each open object or array,
 * recording whether a key, an object value or an array element comes next. Feed hands each byte
 * and its offset from the start of the whole input to Step. Step dispatches on the state;
 * BeginValue opens tokens, EndValue judges the byte after a complete value against the top frame,
 * Push and Pop track nesting, and Fail records the error. Finish settles a value that can only end
 * with the input.
 */
#include "json/scanner.hpp"

namespace json {

// kU1 to kU4 must stay consecutive and in this order, because Step moves from one to the next by
// adding one to the state's value.
enum class Scanner::State : std::uint8_t {
  kBeginValue,
  kBeginValueOrEmpty,   // after '['
  kBeginStringOrEmpty,  // after '{'
  kBeginString,         // after ',' in an object
  kEndValue,
  kInString,
  kInStringEsc,
  kU1,
  kU2,
  kU3,
  kU4,
  kNeg,
  kOne,   // in the integer part after a digit 1-9
  kZero,  // after the integer part
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kT,
  kTr,
  kTru,
  kF,
  kFa,
  kFal,
  kFals,
  kN,
  kNu,
  kNul,
};

namespace {

constexpr bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  // Shifting gives the high nibble and masking gives the low nibble, so 0x7F becomes '\x7f'.
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// The error is built once, on first use, and every call returns that same object.
const core::Error& ErrEOF() {
  static const core::Error err = core::Error::New("EOF");
  return err;
}

const core::Error& ErrUnexpectedEOF() {
  static const core::Error err = core::Error::New("unexpected EOF");
  return err;
}

Scanner::Status Scanner::Feed(std::string_view chunk) {
  // A finished or failed scan keeps its status, so any further chunks are ignored.
  if (status_ != Status::kNeedMore) return status_;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (state_ == State::kInString) {
      // Plain string bytes skip Step entirely. Only a quote, a backslash or a control byte has to
      // pass through the state machine.
      i = SkipStringBody(chunk, i);
      if (i == chunk.size()) break;
    }
    // Step receives the absolute offset so that value_end_ counts from the start of the input, not
    // from the start of this chunk.
    if (!Step(static_cast<unsigned char>(chunk[i]), consumed_ + i)) break;
  }
  // The whole chunk is counted even after an early stop; the status has already left kNeedMore by
  // then, so the count is no longer read.
  consumed_ += chunk.size();
  return status_;
}

Scanner::Status Scanner::Finish() {
  if (status_ != Status::kNeedMore) return status_;
  // A number or a completed literal or string at the top ends with the input.
  const bool can_end = state_ == State::kEndValue || state_ == State::kOne ||
                       state_ == State::kZero || state_ == State::kDot0 || state_ == State::kE0;
  // An open container can never end with the input. Neither can a state such as kNeg, kDot or kE,
  // which still needs another digit.
  if (can_end && stack_.empty()) {
    status_ = Status::kDone;
    value_end_ = consumed_;
    return status_;
  }
  // Input that was only white space, or empty, gives "EOF". Input that stops inside a value, such
  // as "[1" or an unclosed string, gives "unexpected EOF".
  error_ = seen_value_byte_ ? ErrUnexpectedEOF() : ErrEOF();
  status_ = Status::kError;
  return status_;
}

// Returns the index of the first quote, backslash or control byte, or the chunk's size when there
// is none. Bytes from 0x80 up are passed over without any UTF-8 check.
std::size_t Scanner::SkipStringBody(std::string_view chunk, std::size_t i) const noexcept {
  while (i < chunk.size()) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

bool Scanner::Step(unsigned char c, std::size_t pos) {
  switch (state_) {
    case State::kBeginValue:
      return BeginValue(c);
    case State::kBeginValueOrEmpty:
      if (IsSpace(c)) return true;
      // For "[]", the ']' reaches EndValue, where the top frame kArrayValue pops.
      if (c == ']') return EndValue(c, pos);
      return BeginValue(c);
    case State::kBeginStringOrEmpty:
      if (IsSpace(c)) return true;
      if (c == '}') {
        // The top frame is still kObjectKey, which would demand a ':', so it is switched to
        // kObjectValue to let EndValue pop on "{}".
        stack_.back() = Frame::kObjectValue;
        return EndValue(c, pos);
      }
      // Once '}' has been ruled out, the first key of an object is read the same way as any later
      // key.
      [[fallthrough]];
    case State::kBeginString:
      if (IsSpace(c)) return true;
      if (c != '"') return Fail(c, "looking for beginning of object key string");
      state_ = State::kInString;
      return true;
    case State::kEndValue:
      return EndValue(c, pos);
    case State::kInString:
      if (c == '"') {
        state_ = State::kEndValue;
      } else if (c == '\\') {
        state_ = State::kInStringEsc;
      } else if (c < 0x20) {
        return Fail(c, "in string literal");
      }
      return true;
    case State::kInStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::kInString;
          return true;
        case 'u':
          state_ = State::kU1;
          return true;
        default:
          return Fail(c, "in string escape code");
      }
    case State::kU1:
    case State::kU2:
    case State::kU3:
    case State::kU4:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      state_ = state_ == State::kU4 ? State::kInString
                                    : static_cast<State>(static_cast<int>(state_) + 1);
      return true;
    case State::kNeg:
      // After a leading 0 no further integer digit is accepted. At the top, "01" ends at the 0;
      // inside a container, the 1 fails as a bad byte after the element.
      if (c == '0') {
        state_ = State::kZero;
      } else if (c >= '1' && c <= '9') {
        state_ = State::kOne;
      } else {
        return Fail(c, "in numeric literal");
      }
      return true;
    case State::kOne:
      if (IsDigit(c)) return true;
      // From here on, a whole number longer than one digit is handled exactly like one after a
      // lone zero.
      [[fallthrough]];
    case State::kZero:
      if (c == '.') {
        state_ = State::kDot;
      } else if (c == 'e' || c == 'E') {
        state_ = State::kE;
      } else {
        // Any other byte ends the number, and EndValue decides whether it may follow.
        return EndValue(c, pos);
      }
      return true;
    case State::kDot:
      if (!IsDigit(c)) return Fail(c, "after decimal point in numeric literal");
      state_ = State::kDot0;
      return true;
    case State::kDot0:
      if (IsDigit(c)) return true;
      if (c != 'e' && c != 'E') return EndValue(c, pos);
      state_ = State::kE;
      return true;
    case State::kE:
      if (c == '+' || c == '-') {
        state_ = State::kESign;
        return true;
      }
      // The exponent's sign is optional, so a digit straight after 'e' is checked as if a sign had
      // come.
      [[fallthrough]];
    case State::kESign:
      if (!IsDigit(c)) return Fail(c, "in exponent of numeric literal");
      state_ = State::kE0;
      return true;
    case State::kE0:
      if (IsDigit(c)) return true;
      return EndValue(c, pos);
    case State::kT:
      return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
    case State::kTr:
      return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
    case State::kTru:
      return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
    case State::kF:
      return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
    case State::kFa:
      return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
    case State::kFal:
      return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
    case State::kFals:
      return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
    case State::kN:
      return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
    case State::kNu:
      return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
    case State::kNul:
      return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
  }
  // This line is reachable only for a state value outside the enum.
  return Fail(c, "");
}

bool Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) {
    state_ = State::kBeginValue;
    return true;
  }
  // Set on the first byte that is not white space, even one that then fails, so that Finish can
  // choose between the two EOF errors.
  seen_value_byte_ = true;
  switch (c) {
    case '{':
      state_ = State::kBeginStringOrEmpty;
      return Push(c, Frame::kObjectKey);
    case '[':
      state_ = State::kBeginValueOrEmpty;
      return Push(c, Frame::kArrayValue);
    case '"':
      state_ = State::kInString;
      return true;
    case '-':
      state_ = State::kNeg;
      return true;
    case '0':
      state_ = State::kZero;
      return true;
    case 't':
      state_ = State::kT;
      return true;
    case 'f':
      state_ = State::kF;
      return true;
    case 'n':
      state_ = State::kN;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kOne;
        return true;
      }
      return Fail(c, "looking for beginning of value");
  }
}

bool Scanner::EndValue(unsigned char c, std::size_t pos) {
  if (stack_.empty()) {
    // The value ended before this byte.
    status_ = Status::kDone;
    // The byte at `pos` is not part of the value. With "12 x", the space stops the number and
    // value_end_ is 2.
    value_end_ = pos;
    return false;
  }
  if (IsSpace(c)) {
    state_ = State::kEndValue;
    return true;
  }
  Frame& top = stack_.back();
  switch (top) {
    case Frame::kObjectKey:
      if (c != ':') return Fail(c, "after object key");
      top = Frame::kObjectValue;
      state_ = State::kBeginValue;
      return true;
    case Frame::kObjectValue:
      if (c == '}') return Pop(pos);
      if (c != ',') return Fail(c, "after object key:value pair");
      top = Frame::kObjectKey;
      // kBeginString, not kBeginStringOrEmpty, so a trailing comma as in {"a":1,} fails.
      state_ = State::kBeginString;
      return true;
    case Frame::kArrayValue:
      if (c == ']') return Pop(pos);
      if (c != ',') return Fail(c, "after array element");
      // kBeginValue, not kBeginValueOrEmpty, so "[1,]" fails at the ']'.
      state_ = State::kBeginValue;
      return true;
  }
  return Fail(c, "");
}

bool Scanner::Push(unsigned char c, Frame frame) {
  stack_.push_back(frame);
  // The frame is pushed before the check, so 10000 levels of nesting are accepted and the 10001st
  // fails.
  if (stack_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
  return true;
}

bool Scanner::Pop(std::size_t pos) {
  stack_.pop_back();
  if (stack_.empty()) {
    // A closing bracket at the top ends the value at once.
    status_ = Status::kDone;
    // The closing bracket belongs to the value, so "[]x" gives 2.
    value_end_ = pos + 1;
    return false;
  }
  state_ = State::kEndValue;
  return true;
}

bool Scanner::Literal(unsigned char c, char expected, State next, std::string_view place) {
  if (c != static_cast<unsigned char>(expected)) return Fail(c, place);
  state_ = next;
  return true;
}

bool Scanner::Fail(unsigned char c, std::string_view place) {
  std::string text = "invalid character ";
  // Builds messages such as "invalid character 'x' looking for beginning of value".
  text.append(QuoteChar(c)).append(" ").append(place);
  error_ = core::Errorf(std::move(text));
  status_ = Status::kError;
  return false;
}

}  // namespace json
