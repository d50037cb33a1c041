#include "base/error_chain.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorna::base {
namespace {

template <class Thrower>
std::string chain_of(Thrower thrower) {
  try {
    thrower();
  } catch (const std::exception& error) {
    return describe_error_chain(error);
  }
  return "nothing thrown";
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

  EXPECT_EQ(chain_of([] {
              try {
                try {
                  throw std::runtime_error("c");
                } catch (...) {
                  std::throw_with_nested(std::runtime_error("b"));
                }
              } catch (...) {
                std::throw_with_nested(std::runtime_error("a"));
              }
            }),
            "a\n\nCaused by:\n    0: b\n    1: c");
}

}  // namespace
}  // namespace vorna::base
