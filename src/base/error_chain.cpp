/*
 * Flattens an exception and its nested causes into a list of messages, outermost first, which two
 * of the functions then lay out as text.
 */
#include "base/error_chain.h"

#include <vector>

namespace vorna::base {
namespace {

void collect(const std::exception& error, std::vector<std::string>& messages) {
  messages.emplace_back(error.what());
  try {
    // Does nothing when the error carries no cause, which ends the recursion.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    collect(cause, messages);
  } catch (...) {
    messages.emplace_back("unknown error");
  }
}

}  // namespace

std::string outermost_message(const std::exception& error) { return error.what(); }

std::string describe_error_chain(const std::exception& error) {
  std::vector<std::string> messages;
  collect(error, messages);
  std::string text = messages.front();
  if (messages.size() == 1) return text;
  text += "\n\nCaused by:";
  if (messages.size() == 2) return text + "\n    " + messages[1];
  // Two or more causes are numbered from 0: messages A, B, C give A, then "0: B" and "1: C" on
  // indented lines.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    text += "\n    " + std::to_string(i - 1) + ": " + messages[i];
  }
  return text;
}

std::string one_line_error_chain(const std::exception& error) {
  std::vector<std::string> messages;
  collect(error, messages);
  std::string text = messages.front();
  for (std::size_t i = 1; i < messages.size(); ++i) text += " / " + messages[i];
  return text;
}

}  // namespace vorna::base
