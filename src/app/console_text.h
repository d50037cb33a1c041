#pragma once
// Text crossing the console is UTF-8 on every platform: the arguments the command-line parser
// reads, and the log lines, help and errors we print (they carry "→", "—" and Spanish accents).
// Windows hands a console program its arguments in the ANSI code page, which loses whatever
// it can't spell, and shows the program's output in the console's code page; there the
// arguments are read again from the UTF-16 command line and the console is switched to UTF-8.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::app {

// Windows: sets the console's output code page to UTF-8 for the life of the object and puts
// the previous one back afterwards (the console may be the user's command prompt). Elsewhere,
// and without a console, it does nothing.
class Utf8Console {
 public:
  Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;
  ~Utf8Console();

 private:
  unsigned previous_output_code_page_ = 0;
};

// The command line as UTF-8 texts, program name first. POSIX: argv as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// POSIX: a launcher that stops reading our standard error must not end the process with
// SIGPIPE at the next log line (skipping the drain and leaving Mumble Link unzeroed): the write
// fails instead, the line is lost, and the bridge runs on. Windows has no such signal.
void ignore_broken_pipes();

// Writes UTF-8 text to stdout or stderr. Windows: to a console in UTF-16 (WriteConsoleW), which
// shows every character whatever the code page and whatever the C library does with bytes;
// to a pipe or file the bytes as they are.
void print_text(std::FILE* stream, std::string_view utf8);

}  // namespace vorna::app
