// POSIX: arguments and terminals are taken to be UTF-8 already.
#include "app/console_text.h"

#include <csignal>

namespace vorna::app {

Utf8Console::Utf8Console() = default;

Utf8Console::~Utf8Console() = default;

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void print_text(std::FILE* stream, std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

}  // namespace vorna::app
