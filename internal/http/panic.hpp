// The panic report that the panic recovery stage writes to standard error:
//
//   "\n panic: <what>\n \n" then the call stack, innermost frame first, two lines a frame:
//    -> <function>                 (first frame)
//    ->   <dir/><file>:<line>\n    (first frame; one more line feed)
//       <function>                 (other frames, four blanks)
//         <dir/><file>:<line>      (other frames, six blanks)
//   A frame without source information is written after four blanks as its raw text.
//
// Coloured with ANSI codes when standard output is a console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

// One frame of a call stack. `file` is empty when the frame has no source information;
// `raw` then holds the stack library's own text for it.
struct StackFrame {
  std::string function;  // qualified name without argument list
  std::string file;
  unsigned line = 0;
  std::string raw;
};

// The frames of the calling thread's stack, innermost first, starting with the caller of
// CaptureStack; frames of the stack library itself are left out. `raw_text`, when given,
// receives the whole trace as the library writes it.
std::vector<StackFrame> CaptureStack(std::string* raw_text = nullptr);

// "ns::Type::method" from a demangled name such as "void ns::Type::method(int) const".
std::string FunctionName(std::string_view demangled);

// The whole report. Falls back to `raw_stack` when there are no frames to lay out.
std::string FormatPanicReport(std::string_view what, const std::vector<StackFrame>& frames,
                              std::string_view raw_stack, bool colour);

// Whether standard output is a character device (a console): the report is coloured then.
bool StdoutIsConsole();

// Captures the stack here, formats the report and writes it to standard error in one write.
void WritePanicReport(std::string_view what);

}  // namespace http
