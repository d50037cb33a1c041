#include "state/roster.h"

#include <utility>

namespace vorna::state {

void Roster::set_name(std::uint32_t session, std::string name) {
  std::lock_guard lock(mutex_);
  names_[session] = std::move(name);
}

void Roster::remove_user(std::uint32_t session) {
  std::lock_guard lock(mutex_);
  names_.erase(session);
}

bool Roster::announce_range(std::uint32_t session, float range) {
  std::lock_guard lock(mutex_);
  const std::string* name = name_locked(session);
  if (!name) return false;
  ranges_[*name] = range;
  return true;
}

bool Roster::announce_cell(std::uint32_t session, std::string cell) {
  std::lock_guard lock(mutex_);
  const std::string* name = name_locked(session);
  if (!name) return false;
  cells_[*name] = std::move(cell);
  return true;
}

void Roster::set_range(const std::string& name, float range) {
  std::lock_guard lock(mutex_);
  ranges_[name] = range;
}

Roster::Speaker Roster::speaker(std::uint32_t session) const {
  std::lock_guard lock(mutex_);
  Speaker facts;
  const std::string* name = name_locked(session);
  if (!name) return facts;
  facts.known = true;
  if (const auto found = ranges_.find(*name); found != ranges_.end()) facts.range = found->second;
  if (const auto found = cells_.find(*name); found != cells_.end()) facts.cell = found->second;
  return facts;
}

std::map<std::uint32_t, std::string> Roster::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::map<std::string, float> Roster::ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

std::map<std::string, std::string> Roster::cells() const {
  std::lock_guard lock(mutex_);
  return cells_;
}

const std::string* Roster::name_locked(std::uint32_t session) const {
  const auto found = names_.find(session);
  return found == names_.end() ? nullptr : &found->second;
}

}  // namespace vorna::state
