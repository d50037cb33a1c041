#pragma once
// What the audio code needs of the shared record: the player's audio settings, the listener's
// position as the mix reads it, the voice range rules, and how loud the player wants each
// other player.

namespace vorna::state {

struct AudioSettings {
  float gain_input = 1.0f;
  float gain_output = 1.0f;
  bool mute_input = true;
  bool mute_output = false;
  bool hard_mute = false;
  bool output_gate_open = false;
};

// The local player's position as last posted, unscaled game units; all four finite.
struct ListenerPos {
  float x = 0, y = 0, z = 0, yaw = 0;
};

// In game units: the player's own range until the game sets one, and a speaker's until their
// bridge announces theirs; the longest range anyone may claim.
inline constexpr float default_voice_range = 2100.0f;
inline constexpr float max_range_units = 10000.0f;

// How loud the player wants one other player, on top of where that player stands.
struct PlayerVolume {
  static constexpr float max_volume = 2.0f;
  float volume = 1.0f;  // 0 ... max_volume
  bool muted = false;

  bool is_default() const { return volume == 1.0f && !muted; }
  // Muted, or turned all the way down: nothing of that player is heard.
  bool silenced() const { return muted || volume <= 0.0f; }
  friend bool operator==(const PlayerVolume&, const PlayerVolume&) = default;
};

}  // namespace vorna::state
