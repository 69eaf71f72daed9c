#include "http/panic.hpp"

#include <unistd.h>

#include <boost/stacktrace.hpp>

#include "log/logger.hpp"

namespace http {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBoldRed = "\033[31;1m";
constexpr std::string_view kBoldGreen = "\033[32;1m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBoldBlue = "\033[34;1m";
constexpr std::string_view kBoldMagenta = "\033[35;1m";
constexpr std::string_view kBoldCyan = "\033[36;1m";
constexpr std::string_view kBoldWhite = "\033[37;1m";

// Appends `text`, wrapped in `colour` and the reset code when colouring. Empty parts get their
// codes too, so that every coloured part looks the same whatever it holds.
class ReportWriter {
 public:
  explicit ReportWriter(bool colour) : colour_(colour) {}

  void Plain(std::string_view text) { out_ += text; }
  void Coloured(std::string_view colour, std::string_view text) {
    if (colour_) out_ += colour;
    out_ += text;
    if (colour_) out_ += kReset;
  }
  std::string Take() { return std::move(out_); }

 private:
  bool colour_;
  std::string out_;
};

// One line of the laid-out stack: a function name, a source location, or anything else.
struct StackLine {
  enum class Kind { kFunction, kLocation, kOther } kind;
  const StackFrame* frame;
};

// The name split for colouring: the outermost qualifier, and the rest from its "::" on.
std::pair<std::string_view, std::string_view> SplitQualifier(std::string_view name) {
  std::size_t at = name.find("::");
  if (at == std::string_view::npos) return {name, {}};
  return {name.substr(0, at), name.substr(at)};
}

void WriteFunctionLine(ReportWriter& out, const StackFrame& f, bool first) {
  auto [lead, rest] = SplitQualifier(f.function);
  std::string tail(rest);
  tail += '\n';  // the line feed lies inside the name's colour
  if (first) {
    out.Coloured(kBoldRed, " -> ");
    out.Coloured(kBoldMagenta, lead);
    out.Coloured(kBoldRed, tail);
  } else {
    out.Coloured(kBoldWhite, "    ");
    out.Coloured(kYellow, lead);
    out.Coloured(kBoldGreen, tail);
  }
}

void WriteLocationLine(ReportWriter& out, const StackFrame& f, bool first) {
  std::string_view path = f.file;
  std::size_t slash = path.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view file = path.substr(dir.size());
  std::string line = ":" + std::to_string(f.line);
  if (first) {
    out.Coloured(kBoldRed, " ->   ");
    out.Coloured(kBoldWhite, dir);
    out.Coloured(kBoldRed, file);
    out.Coloured(kBoldMagenta, line);
    out.Plain("\n\n");
  } else {
    out.Plain("      ");
    out.Coloured(kBoldWhite, dir);
    out.Coloured(kBoldCyan, file);
    out.Coloured(kBoldGreen, line);
    out.Plain("\n");
  }
}

std::vector<StackLine> LayOut(const std::vector<StackFrame>& frames) {
  std::vector<StackLine> lines;
  lines.reserve(frames.size() * 2);
  for (const StackFrame& f : frames) {
    if (f.file.empty()) {
      lines.push_back({StackLine::Kind::kOther, &f});
    } else {
      lines.push_back({StackLine::Kind::kFunction, &f});
      lines.push_back({StackLine::Kind::kLocation, &f});
    }
  }
  return lines;
}

// Index of the ')' that closes the argument list of `name`, or npos.
std::size_t ArgumentListEnd(std::string_view name) {
  return name.rfind(')');
}

// Index of the '(' that matches the ')' at `close`, or npos.
std::size_t MatchingOpen(std::string_view name, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the space at `at` belongs to an operator's name ("operator new", "operator< <T>").
bool InOperatorName(std::string_view name, std::size_t at) {
  std::size_t op = name.substr(0, at).rfind("operator");
  if (op == std::string_view::npos) return false;
  for (std::size_t i = op + 8; i < at; ++i) {
    if (IsIdentifierChar(name[i])) return false;
  }
  return true;
}

// Drops the return type that names of function template instances carry in front.
std::string_view WithoutReturnType(std::string_view name) {
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '>' || c == ')' || c == ']' || c == '}') ++depth;
    if (c == '<' || c == '(' || c == '[' || c == '{') --depth;
    if (c == ' ' && depth == 0 && !InOperatorName(name, i)) return name.substr(i + 1);
  }
  return name;
}

}  // namespace

std::string FunctionName(std::string_view demangled) {
  std::string_view name = demangled;
  std::size_t close = ArgumentListEnd(name);
  if (close != std::string_view::npos) {
    std::size_t open = MatchingOpen(name, close);
    if (open != std::string_view::npos && open > 0) name = name.substr(0, open);
  }
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return std::string(WithoutReturnType(name));
}

std::string FormatPanicReport(std::string_view what, const std::vector<StackFrame>& frames,
                              std::string_view raw_stack, bool colour) {
  ReportWriter out(colour);
  out.Plain("\n");
  out.Coloured(kBoldCyan, " panic: ");
  out.Coloured(kBoldBlue, what);
  out.Plain("\n \n");
  if (frames.empty()) {
    out.Plain(raw_stack);
    return out.Take();
  }
  // The first frame is told by line position, as a reader of the report counts it: its name
  // is the first line and its location the second.
  std::vector<StackLine> lines = LayOut(frames);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const StackLine& l = lines[i];
    switch (l.kind) {
      case StackLine::Kind::kFunction:
        WriteFunctionLine(out, *l.frame, i == 0);
        break;
      case StackLine::Kind::kLocation:
        WriteLocationLine(out, *l.frame, i == 1);
        break;
      case StackLine::Kind::kOther:
        out.Plain("    ");
        out.Plain(l.frame->raw);
        out.Plain("\n");
        break;
    }
  }
  return out.Take();
}

[[gnu::noinline]] std::vector<StackFrame> CaptureStack(std::string* raw_text) {
  // Skips this function; the library's own frames are left out below.
  boost::stacktrace::stacktrace trace(1, static_cast<std::size_t>(-1));
  if (raw_text != nullptr) *raw_text = boost::stacktrace::to_string(trace);
  std::vector<StackFrame> frames;
  frames.reserve(trace.size());
  for (const boost::stacktrace::frame& f : trace) {
    std::string name = f.name();
    if (name.starts_with("boost::stacktrace::")) continue;
    StackFrame out;
    out.function = FunctionName(name);
    out.file = f.source_file();
    out.line = static_cast<unsigned>(f.source_line());
    if (out.file.empty()) out.raw = boost::stacktrace::to_string(f);
    frames.push_back(std::move(out));
  }
  return frames;
}

// A terminal, not merely any character device: output sent to /dev/null stays uncoloured.
bool StdoutIsConsole() {
  return isatty(STDOUT_FILENO) == 1;
}

[[gnu::noinline]] void WritePanicReport(std::string_view what) {
  std::string raw;
  std::vector<StackFrame> frames = CaptureStack(&raw);
  // CaptureStack starts at its caller, this function; the report starts at ours.
  if (!frames.empty()) frames.erase(frames.begin());
  logx::WriteAll(STDERR_FILENO, FormatPanicReport(what, frames, raw, StdoutIsConsole()));
}

}  // namespace http
