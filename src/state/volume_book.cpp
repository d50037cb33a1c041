/*
 * Keeps volumes in two maps, one keyed by certificate and one by name, and moves entries from the
 * second to the first. A lookup or change made with a certificate touches the certificate map
 * alone, so seen() has to run first for a volume kept by name to reach its holder. The two maps
 * share one limit, tested where set() adds an entry.
 */
#include "state/volume_book.h"

namespace vorna::state {

PlayerVolume VolumeBook::of(std::string_view name, std::string_view certificate) const {
  if (!certificate.empty()) {
    const auto person = by_certificate_.find(certificate);
    if (person != by_certificate_.end()) return person->second.volume;
    // seen() already took over a volume kept by this name; one left there belongs to
    // whoever holds the certificate it was bound to, not to this user.
    return {};
  }
  const auto named = by_name_.find(name);
  return named != by_name_.end() ? named->second : PlayerVolume{};
}

bool VolumeBook::seen(std::string_view name, std::string_view certificate) {
  if (certificate.empty()) return false;
  const auto person = by_certificate_.find(certificate);
  // A certificate already kept keeps its own volume: an entry by_name_ holds under the new name
  // stays where it is.
  if (person != by_certificate_.end()) {
    if (person->second.name == name) return false;
    person->second.name = std::string(name);
    return true;
  }
  const auto named = by_name_.find(name);
  if (named == by_name_.end()) return false;
  // The volume is copied before the erase, which invalidates named.
  by_certificate_.emplace(std::string(certificate), Person{std::string(name), named->second});
  by_name_.erase(named);
  return true;
}

bool VolumeBook::set(std::string_view name, std::string_view certificate, PlayerVolume volume) {
  if (!certificate.empty()) {
    const auto person = by_certificate_.find(certificate);
    if (person != by_certificate_.end()) {
      if (volume.is_default()) {
        by_certificate_.erase(person);
      } else {
        person->second = {std::string(name), volume};
      }
      return true;
    }
    if (volume.is_default()) return true;
    // Reached for new entries only, so a full book still takes changes.
    if (size() >= max_player_volumes) return false;
    by_certificate_.emplace(std::string(certificate), Person{std::string(name), volume});
    return true;
  }
  const auto named = by_name_.find(name);
  if (named != by_name_.end()) {
    if (volume.is_default()) {
      by_name_.erase(named);
    } else {
      named->second = volume;
    }
    return true;
  }
  if (volume.is_default()) return true;
  if (size() >= max_player_volumes) return false;
  by_name_.emplace(std::string(name), volume);
  return true;
}

void VolumeBook::restore(const ByName& by_name, const ByCertificate& by_certificate) {
  // A default volume is nothing to restore (and set() would take it as forgetting one).
  for (const auto& [certificate, person] : by_certificate) {
    if (!person.volume.is_default()) set(person.name, certificate, person.volume);
  }
  // Names go last and set()'s refusal is ignored: 990 certificates and 20 names restored into an
  // empty book leave the last 10 names out.
  for (const auto& [name, volume] : by_name) {
    if (!volume.is_default()) set(name, {}, volume);
  }
}

}  // namespace vorna::state
