/*
 * Carries volumes between the roster's tables and the persist layer's own structs, converting
 * entry by entry in both directions. One mutex serialises restoring and saving, and the roster
 * revision remembered by each is what behind() compares with the current one.
 */
#include "state/player_volume_file.h"

#include "logging/log.h"
#include "logging/log_texts.h"
#include "persist/player_volumes.h"

namespace vorna::state {

void PlayerVolumeFile::restore(Roster& roster) {
  std::lock_guard lock(one_writer_);
  auto [saved, ignored_because] = persist::load_player_volumes();
  if (!ignored_because.empty()) {
    // The reason is only logged; whatever the load returned still goes to the roster.
    logging::get(logging::Target::persist).warn(logging::texts::player_volumes_file_ignored, ignored_because);
  }
  Roster::SavedVolumes volumes;
  for (const auto& [name, entry] : saved.by_name) volumes.by_name.emplace(name, PlayerVolume{entry.volume, entry.muted});
  for (const auto& [hash, person] : saved.by_certificate) {
    volumes.by_certificate.emplace(hash, VolumeBook::Person{person.name, {person.volume.volume, person.volume.muted}});
  }
  roster.restore_volumes(volumes);
  // Read after the restore, which raises the revision itself; an earlier reading would make
  // behind() true straight after loading.
  saved_revision_ = roster.volumes_revision();
}

std::optional<std::string> PlayerVolumeFile::save(const Roster& roster) {
  std::lock_guard lock(one_writer_);
  // Taken before the copy: a change made meanwhile leaves the file behind, and is saved next.
  const std::uint64_t revision = roster.volumes_revision();
  const Roster::SavedVolumes volumes = roster.saved_volumes();
  persist::SavedVolumes saved;
  for (const auto& [name, volume] : volumes.by_name) saved.by_name.emplace(name, persist::SavedVolume{volume.volume, volume.muted});
  for (const auto& [hash, person] : volumes.by_certificate) {
    saved.by_certificate.emplace(hash, persist::SavedPerson{person.name, {person.volume.volume, person.volume.muted}});
  }
  auto failure = persist::save_player_volumes(saved);
  // A failed write keeps the old revision, so changes that did not reach the file still count as
  // behind.
  if (!failure) saved_revision_ = revision;
  return failure;
}

}  // namespace vorna::state
