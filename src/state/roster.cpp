#include "state/roster.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace vorna::state {

namespace {

// Names are valid UTF-8 by the time they get here; the cut keeps them so.
std::string fitted_name(std::string_view name) {
  return name.size() <= max_name_bytes ? std::string(name) : base::valid_utf8_prefix(name, max_name_bytes);
}

}  // namespace

Roster::FactsTable::iterator Roster::attach(std::string_view name) {
  auto entry = facts_.find(name);
  if (entry == facts_.end()) {
    entry = facts_.emplace(fitted_name(name), Facts{}).first;
  } else if (entry->second.forgettable()) {
    --absent_;
  }
  ++entry->second.sessions;
  return entry;
}

void Roster::detach(FactsTable::iterator entry, bool prune) {
  Facts& facts = entry->second;
  if (--facts.sessions > 0) return;
  if (facts.empty()) {
    facts_.erase(entry);
    return;
  }
  touch(facts);
  if (!facts.forgettable()) return;
  ++absent_;
  if (prune) forget_oldest_absent();
}

Roster::FactsTable::iterator Roster::absent_entry(std::string_view name) {
  // Looked up as it is kept: a name over the limit finds the entry of its cut form.
  std::string fitted = fitted_name(name);
  auto entry = facts_.find(fitted);
  if (entry != facts_.end()) return entry;
  ++absent_;
  return facts_.emplace(std::move(fitted), Facts{}).first;
}

void Roster::forget_oldest_absent() {
  if (absent_ <= max_absent_names) return;
  std::vector<FactsTable::iterator> absent;
  absent.reserve(absent_);
  for (auto entry = facts_.begin(); entry != facts_.end(); ++entry) {
    if (entry->second.forgettable()) absent.push_back(entry);
  }
  const auto excess = static_cast<std::ptrdiff_t>(absent.size() - max_absent_names);
  std::nth_element(absent.begin(), absent.begin() + excess, absent.end(),
                   [](const auto& a, const auto& b) { return a->second.touched < b->second.touched; });
  for (auto entry = absent.begin(); entry != absent.begin() + excess; ++entry) facts_.erase(*entry);
  absent_ = max_absent_names;
}

void Roster::new_connection() {
  std::lock_guard lock(mutex_);
  for (const auto& [session, entry] : sessions_) detach(entry, false);
  sessions_.clear();
  forget_oldest_absent();
}

bool Roster::set_name(std::uint32_t session, std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) {
    if (sessions_.size() >= max_users) return false;
    sessions_.emplace(session, attach(fitted_name(name)));
    return true;
  }
  const std::string fitted = fitted_name(name);
  if (known->second->first == fitted) return true;
  // Attach first: a rename must not forget facts the new name shares with the old one's.
  const auto renamed = attach(fitted);
  detach(known->second);
  known->second = renamed;
  return true;
}

void Roster::remove_user(std::uint32_t session) {
  std::lock_guard lock(mutex_);
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return;
  const auto entry = known->second;
  sessions_.erase(known);
  detach(entry);
}

template <class Change>
bool Roster::announce(std::uint32_t session, Change change) {
  std::lock_guard lock(mutex_);
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return false;
  Facts& facts = known->second->second;
  change(facts);
  touch(facts);
  return true;
}

bool Roster::announce_range(std::uint32_t session, float range) {
  return announce(session, [range](Facts& facts) {
    facts.range = range;
    facts.range_announced = true;
  });
}

bool Roster::announce_cell(std::uint32_t session, CellId cell) {
  return announce(session, [&cell](Facts& facts) { facts.cell = std::move(cell); });
}

bool Roster::announce_square(std::uint32_t session, GridSquare square) {
  return announce(session, [square](Facts& facts) { facts.square = square; });
}

std::vector<std::uint32_t> Roster::sessions_near(const CellId& cell, GridSquare centre, std::int64_t reach,
                                                 std::size_t limit, std::uint32_t self) const {
  std::vector<std::pair<std::int64_t, std::uint32_t>> near;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [session, entry] : sessions_) {
      const Facts& facts = entry->second;
      if (session == self || !facts.square) continue;
      if (facts.cell && in_other_cell(facts.cell->key(), cell.key())) continue;
      const std::int64_t apart = squares_apart(*facts.square, centre);
      if (apart <= reach) near.emplace_back(apart, session);
    }
  }
  if (near.size() > limit) {
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(limit), near.end());
    near.resize(limit);
  }
  std::vector<std::uint32_t> sessions;
  sessions.reserve(near.size());
  for (const auto& [apart, session] : near) sessions.push_back(session);
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

void Roster::set_range(std::string_view name, float range) {
  std::lock_guard lock(mutex_);
  Facts& facts = absent_entry(name)->second;
  facts.range = range;
  facts.range_announced = false;
  touch(facts);
  forget_oldest_absent();
}

bool Roster::set_volume(std::string_view name, PlayerVolume volume) {
  std::lock_guard lock(mutex_);
  auto entry = facts_.find(fitted_name(name));
  const bool had_one = entry != facts_.end() && !entry->second.volume.is_default();
  if (!had_one) {
    if (volume.is_default()) return true;
    if (volumes_ >= max_player_volumes) return false;
  }
  if (entry == facts_.end()) entry = absent_entry(name);

  Facts& facts = entry->second;
  const bool was_forgettable = facts.forgettable();
  facts.volume = volume;
  touch(facts);
  if (!had_one) ++volumes_;
  if (volume.is_default()) --volumes_;
  if (was_forgettable && !facts.forgettable()) --absent_;
  if (!was_forgettable && facts.forgettable()) ++absent_;
  if (facts.empty()) {
    --absent_;
    facts_.erase(entry);
    return true;
  }
  forget_oldest_absent();
  return true;
}
PlayerVolume Roster::volume_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto entry = facts_.find(fitted_name(name));
  return entry != facts_.end() ? entry->second.volume : PlayerVolume{};
}

Roster::Speaker Roster::speaker(std::uint32_t session) const {
  std::lock_guard lock(mutex_);
  Speaker speaker;
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return speaker;
  const Facts& facts = known->second->second;
  speaker.known = true;
  speaker.range = facts.range;
  if (facts.cell) speaker.cell = facts.cell->key();
  speaker.volume = facts.volume;
  return speaker;
}

std::vector<Roster::Player> Roster::players() const {
  std::lock_guard lock(mutex_);
  std::vector<Player> players;
  players.reserve(sessions_.size());
  for (const auto& [session, entry] : sessions_) {
    const Facts& facts = entry->second;
    const RangeSource source = !facts.range         ? RangeSource::none
                               : facts.range_announced ? RangeSource::announced
                                                       : RangeSource::set;
    players.push_back(Player{session, entry->first, facts.range, source, facts.cell, facts.volume});
  }
  return players;
}

std::map<std::uint32_t, std::string> Roster::names() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, std::string> names;
  for (const auto& [session, entry] : sessions_) names.emplace(session, entry->first);
  return names;
}

std::map<std::string, float> Roster::ranges() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, float> ranges;
  for (const auto& [name, facts] : facts_) {
    if (facts.range) ranges.emplace(name, *facts.range);
  }
  return ranges;
}

std::map<std::string, PlayerVolume> Roster::volumes() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, PlayerVolume> volumes;
  for (const auto& [name, facts] : facts_) {
    if (!facts.volume.is_default()) volumes.emplace(name, facts.volume);
  }
  return volumes;
}

std::map<std::string, std::string> Roster::cells() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> cells;
  for (const auto& [name, facts] : facts_) {
    if (facts.cell) cells.emplace(name, facts.cell->text());
  }
  return cells;
}

}  // namespace vorna::state
