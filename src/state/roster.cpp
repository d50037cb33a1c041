/*
 * Joins two tables: sessions by id and facts by name, each session holding an iterator to its
 * name's entry, which std::map keeps valid until that entry is erased. The helpers attach and
 * detach count the sessions on an entry and keep absent_ equal to the number of entries without
 * one; they run with the mutex already held by the public method that calls them. Volumes live
 * apart in the volume book, looked up by name and certificate together. A reconnect runs
 * new_connection, then the names as they come in, then users_listed.
 */
#include "state/roster.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "persist/player_volumes.h"

namespace vorna::state {

namespace {

// Names are valid UTF-8 by the time they get here; the cut keeps them so.
std::string fitted_name(std::string_view name) {
  return name.size() <= max_name_bytes ? std::string(name) : base::valid_utf8_prefix(name, max_name_bytes);
}

}  // namespace

// Adds one session to the name's entry, making the entry if needed. The name must already be cut
// to the limit, because the lookup uses it as given. An entry found without sessions was counted
// in absent_ and leaves that count; a new one was never in it.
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

void Roster::detach(FactsTable::iterator entry, bool left) {
  Facts& facts = entry->second;
  // While another session still has the name, its facts stay as they are.
  if (--facts.sessions > 0) return;
  if (left) {
    // Where a player was is theirs, not the name's: whoever takes the name next announces
    // their own, and until then sits on nobody's voice target.
    facts.cell.reset();
    facts.square.reset();
  }
  if (facts.empty()) {
    // absent_ stays as it is: the entry had a session until now, so it was never counted there.
    facts_.erase(entry);
    return;
  }
  touch(facts);
  ++absent_;
  // When we are the ones who left, new_connection trims once after its loop instead of once per
  // session.
  if (left) forget_oldest_absent();
}

// The entry returned may belong to a connected name; only one made here is counted as absent. The
// caller must then store a fact in it, or an entry with neither sessions nor facts would remain.
Roster::FactsTable::iterator Roster::absent_entry(std::string_view name) {
  // Looked up as it is kept: a name over the limit finds the entry of its cut form.
  std::string fitted = fitted_name(name);
  auto entry = facts_.find(fitted);
  if (entry != facts_.end()) return entry;
  ++absent_;
  return facts_.emplace(std::move(fitted), Facts{}).first;
}

void Roster::forget_oldest_absent() {
  // Also keeps the excess computed below above zero.
  if (absent_ <= max_absent_names) return;
  std::vector<FactsTable::iterator> absent;
  absent.reserve(absent_);
  for (auto entry = facts_.begin(); entry != facts_.end(); ++entry) {
    if (entry->second.forgettable()) absent.push_back(entry);
  }
  const auto excess = static_cast<std::ptrdiff_t>(absent.size() - max_absent_names);
  // Moves the entries with the smallest touched values to the front without sorting the rest. With
  // 259 absent names the excess is 3, and the three touched longest ago are erased; erasing from a
  // map leaves the other collected iterators valid.
  std::nth_element(absent.begin(), absent.begin() + excess, absent.end(),
                   [](const auto& a, const auto& b) { return a->second.touched < b->second.touched; });
  for (auto entry = absent.begin(); entry != absent.begin() + excess; ++entry) facts_.erase(*entry);
  absent_ = max_absent_names;
}

// Walks every session, since several may share one name. The first with a certificate in id order
// wins, else the lowest id. The pointer leads into sessions_, so it may be used only while the
// lock is held.
const Roster::Session* Roster::connected_as(std::string_view name) const {
  const std::string fitted = fitted_name(name);
  const Session* found = nullptr;
  for (const auto& [id, session] : sessions_) {
    if (session.facts->first != fitted) continue;
    if (!session.certificate.empty()) return &session;
    if (!found) found = &session;
  }
  return found;
}

void Roster::new_connection() {
  std::lock_guard lock(mutex_);
  ++squares_revision_;
  // Must come before the clear, while the sessions still hold the iterators to their entries.
  // Passing false keeps cells and squares for users who are listed again.
  for (const auto& [id, session] : sessions_) detach(session.facts, false);
  sessions_.clear();
  forget_oldest_absent();
}

void Roster::users_listed() {
  std::lock_guard lock(mutex_);
  ++squares_revision_;
  for (auto entry = facts_.begin(); entry != facts_.end();) {
    Facts& facts = entry->second;
    if (facts.sessions == 0) {
      facts.cell.reset();
      facts.square.reset();
      if (facts.empty()) {
        // Only a cell or square was holding this entry, so it leaves the absent count too. The
        // erase already returns the next entry, hence the continue past the increment.
        --absent_;
        entry = facts_.erase(entry);
        continue;
      }
    }
    ++entry;
  }
}

bool Roster::set_name(std::uint32_t session, std::string_view name) {
  std::lock_guard lock(mutex_);
  ++squares_revision_;  // a name may come with a square
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) {
    // Checked only for new ids, so users already tracked can still be renamed when the table is
    // full.
    if (sessions_.size() >= max_users) return false;
    // No certificate is known yet, so the volume book is not asked about this user here.
    sessions_.emplace(session, Session{attach(fitted_name(name)), {}, {}});
    return true;
  }
  Session& user = known->second;
  const std::string fitted = fitted_name(name);
  if (user.facts->first == fitted) return true;
  // Attach first: a rename must not forget facts the new name shares with the old one's.
  const auto renamed = attach(fitted);
  // Counts as leaving the old name: if no other session has it, its cell and square go, while a
  // range stays under the old name. Nothing is carried over to the new one.
  detach(user.facts);
  user.facts = renamed;
  if (volumes_.seen(fitted, user.certificate)) ++volumes_revision_;
  return true;
}

bool Roster::set_certificate(std::uint32_t session, std::string_view reported_hash) {
  std::lock_guard lock(mutex_);
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return false;
  Session& user = known->second;
  // An unusable hash clears one stored earlier instead of leaving it in force.
  user.certificate = persist::normalized_certificate_hash(reported_hash).value_or(std::string());
  if (!volumes_.seen(user.facts->first, user.certificate)) return false;
  ++volumes_revision_;
  return true;
}

void Roster::set_channel(std::uint32_t session, std::uint32_t channel) {
  std::lock_guard lock(mutex_);
  // Raised even for an unknown session or an unchanged channel: a needless rise costs a reader one
  // more look, while a missed one would leave its copy out of date.
  ++squares_revision_;
  const auto known = sessions_.find(session);
  if (known != sessions_.end()) known->second.channel = channel;
}

void Roster::remove_user(std::uint32_t session) {
  std::lock_guard lock(mutex_);
  ++squares_revision_;
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return;
  // Copied out first, because erasing the session destroys the iterator it holds.
  const auto entry = known->second.facts;
  sessions_.erase(known);
  detach(entry);
}

// Runs the change under the lock on facts shared by every session of the sender's name, so with
// two sessions on one name the later announcement stands. The callable must not call the public
// methods, since the mutex is not recursive.
template <class Change>
bool Roster::announce(std::uint32_t session, Change change) {
  std::lock_guard lock(mutex_);
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return false;
  Facts& facts = known->second.facts->second;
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
  return announce(session, [this, square](Facts& facts) {
    // A repeated announcement of the same square leaves the revision alone. An empty optional
    // differs from any square, so the first announcement counts as a change.
    if (facts.square != square) ++squares_revision_;
    facts.square = square;
  });
}

std::vector<std::uint32_t> Roster::sessions_near(const CellId& cell, GridSquare centre, std::int64_t reach,
                                                 std::size_t limit, std::uint32_t self) const {
  std::vector<std::pair<std::int64_t, std::uint32_t>> near;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      const Facts& facts = session.facts->second;
      if (id == self || !facts.square) continue;
      // A session that has announced no cell is kept, as is one whose cell is "unknown".
      if (facts.cell && in_other_cell(facts.cell->key(), cell.key())) continue;
      const std::int64_t apart = squares_apart(*facts.square, centre);
      // Around centre (0, 0) with reach 2, square (1, -2) is 2 apart and kept, while (3, 0) is
      // left out.
      if (apart <= reach) near.emplace_back(apart, id);
    }
  }
  if (near.size() > limit) {
    // Pairs compare by distance, then by id, so the lower id wins a tie at the cut. With limit 2,
    // sessions 9 and 4 at distance 1 and session 7 at distance 0 leave 7 and 4, returned as 4, 7.
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(limit), near.end());
    near.resize(limit);
  }
  std::vector<std::uint32_t> sessions;
  sessions.reserve(near.size());
  for (const auto& [apart, session] : near) sessions.push_back(session);
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

std::vector<Roster::SessionSquare> Roster::squares() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionSquare> squares;
  for (const auto& [id, session] : sessions_) {
    if (const auto& square = session.facts->second.square) squares.push_back({id, *square, session.channel});
  }
  return squares;
}

std::uint64_t Roster::squares_revision() const {
  std::lock_guard lock(mutex_);
  return squares_revision_;
}

std::vector<std::uint32_t> Roster::sessions_in(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> sessions;
  for (const auto& [id, session] : sessions_) {
    // An empty channel equals no number, so a session whose channel was never reported is in none.
    if (session.channel == channel) sessions.push_back(id);
  }
  return sessions;
}

void Roster::set_range(std::string_view name, float range) {
  std::lock_guard lock(mutex_);
  Facts& facts = absent_entry(name)->second;
  facts.range = range;
  // A range set here also replaces an announced one, until that player's next announcement.
  facts.range_announced = false;
  // Must precede the trimming: a new entry still has touched at 0 and would be the first to go.
  touch(facts);
  forget_oldest_absent();
}

bool Roster::set_volume(std::string_view name, PlayerVolume volume) {
  std::lock_guard lock(mutex_);
  const Session* user = connected_as(name);
  const std::string certificate = user ? user->certificate : std::string();
  if (!volumes_.set(fitted_name(name), certificate, volume)) return false;
  ++volumes_revision_;
  return true;
}

PlayerVolume Roster::volume_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Session* user = connected_as(name);
  return volumes_.of(fitted_name(name), user ? std::string_view(user->certificate) : std::string_view());
}

Roster::SavedVolumes Roster::saved_volumes() const {
  std::lock_guard lock(mutex_);
  return {volumes_.by_name(), volumes_.by_certificate()};
}

void Roster::restore_volumes(const SavedVolumes& saved) {
  std::lock_guard lock(mutex_);
  // Names as they are kept everywhere else: cut to the limit.
  VolumeBook::ByName by_name;
  // If two saved names have the same cut form, emplace keeps the first in map order.
  for (const auto& [name, volume] : saved.by_name) by_name.emplace(fitted_name(name), volume);
  VolumeBook::ByCertificate by_certificate;
  for (const auto& [hash, person] : saved.by_certificate) {
    // An entry whose hash cannot be normalised is dropped, name and volume alike.
    if (const auto certificate = persist::normalized_certificate_hash(hash)) {
      by_certificate.emplace(*certificate, VolumeBook::Person{fitted_name(person.name), person.volume});
    }
  }
  volumes_.restore(by_name, by_certificate);
  // Users already listed bind what was kept by their names.
  for (const auto& [id, session] : sessions_) volumes_.seen(session.facts->first, session.certificate);
  // Raised in any case, so the results of seen above need no checking.
  ++volumes_revision_;
}

std::uint64_t Roster::volumes_revision() const {
  std::lock_guard lock(mutex_);
  return volumes_revision_;
}

Roster::Speaker Roster::speaker(std::uint32_t session) const {
  std::lock_guard lock(mutex_);
  Speaker speaker;
  const auto known = sessions_.find(session);
  if (known == sessions_.end()) return speaker;
  const Session& user = known->second;
  const Facts& facts = user.facts->second;
  speaker.known = true;
  speaker.range = facts.range;
  if (facts.cell) speaker.cell = facts.cell->key();
  speaker.volume = volumes_.of(user.facts->first, user.certificate);
  return speaker;
}

std::vector<Roster::Player> Roster::players() const {
  std::lock_guard lock(mutex_);
  std::vector<Player> players;
  players.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    const Facts& facts = session.facts->second;
    // The range is tested first, because range_announced is also false when no range is known at
    // all.
    const RangeSource source = !facts.range         ? RangeSource::none
                               : facts.range_announced ? RangeSource::announced
                                                       : RangeSource::set;
    players.push_back(Player{id, session.facts->first, facts.range, source, facts.cell,
                             volumes_.of(session.facts->first, session.certificate)});
  }
  return players;
}

std::map<std::uint32_t, std::string> Roster::names() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, std::string> names;
  for (const auto& [id, session] : sessions_) names.emplace(id, session.facts->first);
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
  // A name someone connected goes by speaks of them: an absent person who went by it, or a
  // volume kept for the name alone, is not listed under it meanwhile.
  std::set<std::string_view> connected;
  for (const auto& [id, session] : sessions_) {
    const std::string& name = session.facts->first;
    // The set's views point at the keys of facts_, which cannot change under the lock. Of several
    // sessions with one name, the lowest id decides the volume, and even a default one, though not
    // listed, keeps the name from the absent entries below.
    if (!connected.insert(name).second) continue;
    const PlayerVolume volume = volumes_.of(name, session.certificate);
    if (!volume.is_default()) volumes.emplace(name, volume);
  }
  // Runs before the volumes kept by name, because emplace keeps what is already there: with a
  // label "Fox" at 0.5 and a bare name "Fox" at 0.2, the list shows 0.5.
  for (const auto& [certificate, person] : volumes_.by_certificate()) {
    if (!connected.contains(person.name)) volumes.emplace(person.name, person.volume);
  }
  for (const auto& [name, volume] : volumes_.by_name()) {
    if (!connected.contains(name)) volumes.emplace(name, volume);
  }
  return volumes;
}

std::map<std::string, std::string> Roster::cells() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> cells;
  // Goes by names, not sessions, so between a reconnect and users_listed it still shows the cells
  // of names nobody has taken up again.
  for (const auto& [name, facts] : facts_) {
    if (facts.cell) cells.emplace(name, facts.cell->text());
  }
  return cells;
}

}  // namespace vorna::state
