#pragma once
// Splitting a UTF-16 command line the way Windows programs do (CommandLineToArgvW) into UTF-8
// arguments. utf8_arguments uses it on GetCommandLineW(); tests pass lines of their own.

#include <optional>
#include <string>
#include <vector>

namespace vorna::app {

// nullopt when the system can't split the line.
std::optional<std::vector<std::string>> split_command_line(const wchar_t* command_line);

}  // namespace vorna::app
