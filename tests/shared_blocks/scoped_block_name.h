#pragma once
// A block name of the tests' own: in the real names' namespace (per user on POSIX, the
// session's on Windows), with a random suffix so that parallel test runs and a bridge running
// for the same user never share a block. Whatever the test created under it is removed when it
// goes out of scope (on Windows a block goes with its last handle anyway).

#include <random>
#include <string>

#include "shared_blocks/object_names.h"
#include "shared_blocks/shared_memory.h"

namespace vorna::shared_blocks::testing {

class ScopedBlockName {
 public:
  explicit ScopedBlockName(const std::string& base) : name_(base + ".test." + std::to_string(std::random_device{}())) {}
  ScopedBlockName(const ScopedBlockName&) = delete;
  ScopedBlockName& operator=(const ScopedBlockName&) = delete;
  ~ScopedBlockName() { SharedMemory::remove(name_); }

  const std::string& str() const { return name_; }
  operator const std::string&() const { return name_; }

 private:
  std::string name_;
};

}  // namespace vorna::shared_blocks::testing
