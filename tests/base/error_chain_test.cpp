/*
 * Checks the text made from a chain of nested exceptions, in a layout of several lines and in a
 * single line. Each case throws from a small function, chain_of catches the result as a
 * std::exception and hands it to the printer under test, and the test compares the whole string.
 */
#include "base/error_chain.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorna::base {
namespace {

// The printer runs inside the handler, while the caught exception is still alive. Something thrown
// that is no std::exception passes through and fails the test.
template <class Thrower>
std::string chain_of(Thrower thrower, std::string (*print)(const std::exception&) = describe_error_chain) {
  try {
    thrower();
  } catch (const std::exception& error) {
    return print(error);
  }
  return "nothing thrown";
}

// "a", caused by "b", caused by whatever `innermost` throws.
template <class Thrower>
void throw_three_deep(Thrower innermost) {
  try {
    try {
      innermost();
    } catch (...) {
      // std::throw_with_nested stores the exception being handled at that moment, so it has to be
      // called from within the catch block to link the cause.
      std::throw_with_nested(std::runtime_error("b"));
    }
  } catch (...) {
    std::throw_with_nested(std::runtime_error("a"));
  }
}

TEST(ErrorChain, PrintsCausesTheWayStartUpFailuresAreShown) {
  EXPECT_EQ(chain_of([] { throw std::runtime_error("plain"); }), "plain");

  EXPECT_EQ(chain_of([] {
              try {
                throw std::runtime_error("CreateFileMapping: Permission denied");
              } catch (...) {
                std::throw_with_nested(std::runtime_error("talking shm init: CreateFileMapping: Permission denied"));
              }
            }),
            "talking shm init: CreateFileMapping: Permission denied\n\nCaused by:\n"
            "    CreateFileMapping: Permission denied");

  // A single cause is printed without a number; from two on they are numbered from 0, the
  // outermost cause first.
  EXPECT_EQ(chain_of([] { throw_three_deep([] { throw std::runtime_error("c"); }); }),
            "a\n\nCaused by:\n    0: b\n    1: c");
}

TEST(ErrorChain, PrintsCausesOnOneLineTheWayDeviceErrorsAreShown) {
  struct Case {
    void (*thrower)();
    const char* printed;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("plain"); }, "plain"},
      {[] { throw_three_deep([] { throw std::runtime_error("c"); }); }, "a / b / c"},
      // A cause that is no std::exception is still said to be there.
      {[] { throw_three_deep([] { throw 42; }); }, "a / b / unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(chain_of(c.thrower, one_line_error_chain), c.printed);
}

}  // namespace
}  // namespace vorna::base
