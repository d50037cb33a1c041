#include "persist/temporary_name.h"

#include <cstdio>
#include <random>

namespace vorna::persist {

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
  std::filesystem::path temp = target;
  temp += suffix;
  return temp;
}

}  // namespace vorna::persist
