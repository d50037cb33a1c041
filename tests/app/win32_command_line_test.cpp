/*
 * Checks that a UTF-16 Windows command line becomes UTF-8 arguments with no character lost, and
 * that parse_cli then reads the same names from them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/win32/command_line.h"

namespace vorna::app {
namespace {

// The quotes keep the space inside one argument, and each backslash-quote pair becomes a plain
// quote character.
TEST(Win32CommandLine, SplitsLikeWindowsAndKeepsEveryCharacter) {
  // What cp1252's argv turns into '?': the dash, the check mark, and the emoji (a surrogate pair).
  const auto arguments = split_command_line(
      L"vorna-mumble-bridge.exe --mumble-username \"Jos\u00e9 Mar\u00eda\" --log-file "
      L"caf\u00e9\u2014\u2713\U0001F600.log --mumble-host \"say \\\"hi\\\"\"");
  ASSERT_TRUE(arguments.has_value());
  const std::vector<std::string> expected = {"vorna-mumble-bridge.exe", "--mumble-username", "José María",
                                             "--log-file", "café—✓😀.log", "--mumble-host", "say \"hi\""};
  EXPECT_EQ(*arguments, expected);

  // These pointers borrow from the strings in arguments, which must stay alive and unchanged until
  // parse_cli returns.
  std::vector<const char*> argv;
  for (const auto& argument : *arguments) argv.push_back(argument.c_str());
  const Cli cli = std::get<Cli>(parse_cli(static_cast<int>(argv.size()), argv.data()));
  EXPECT_EQ(cli.mumble_username, "José María");
  EXPECT_EQ(cli.log_file, "café—✓😀.log");
}

}  // namespace
}  // namespace vorna::app
