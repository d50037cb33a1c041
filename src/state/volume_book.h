#pragma once
// How loud the player wants each other player, kept for the person, not for the name: a name
// changes hands on the server (a player who left frees it, anyone may take it), a certificate
// does not. A volume set for a connected user with a certificate is kept under the certificate's
// hash, with the user's name as its label (what the API and the page show, following the name
// they go by now). A user who shows no certificate can only be told apart by name, so theirs is
// kept by name; so are volumes set for a name nobody connected has yet, and those saved by
// bridges that kept them by name: the first user with a certificate seen under that name takes
// it over for good. Certificates are the hashes persist::normalized_certificate_hash keeps (the
// rule players.json keeps its entries by): a reported hash it refuses counts as no certificate.
//
// Plain data, no lock of its own: the roster keeps it under its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "state/audio_settings.h"

namespace vorna::state {

// The player's choice is never dropped to make room, so a flood of names can't push one out;
// beyond this many, a new one is refused.
inline constexpr std::size_t max_player_volumes = 1000;
class VolumeBook {
 public:
  struct Person {
    std::string name;  // the label: the name last seen with this certificate
    PlayerVolume volume;
    friend bool operator==(const Person&, const Person&) = default;
  };
  using ByName = std::map<std::string, PlayerVolume, std::less<>>;
  using ByCertificate = std::map<std::string, Person, std::less<>>;

  // What applies to a user going by `name` with `certificate` (empty: none).
  PlayerVolume of(std::string_view name, std::string_view certificate) const;

  // A user was seen under `name` with `certificate`: a volume kept by that name becomes theirs,
  // and the label of theirs follows the name. True when what is kept changed (worth saving).
  bool seen(std::string_view name, std::string_view certificate);

  // Sets the volume of that user; the default forgets it. False, with nothing changed, for a
  // new entry once max_player_volumes are kept.
  bool set(std::string_view name, std::string_view certificate, PlayerVolume volume);

  // Restores what was saved, up to max_player_volumes entries; default volumes are skipped.
  void restore(const ByName& by_name, const ByCertificate& by_certificate);

  const ByName& by_name() const { return by_name_; }
  const ByCertificate& by_certificate() const { return by_certificate_; }
  std::size_t size() const { return by_name_.size() + by_certificate_.size(); }

 private:
  ByName by_name_;
  ByCertificate by_certificate_;
};

}  // namespace vorna::state
