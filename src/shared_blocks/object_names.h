#pragma once
// The names of the two shared blocks on this platform. Windows uses the session-local
// "Local\VornaVoiceOverlay" and Mumble's "MumbleLink"; POSIX has no session namespace, so both
// names carry the user id, as Mumble's own Linux convention does.

#include <string>

namespace vorna::shared_blocks {

// The talking overlay block, e.g. "/VornaVoiceOverlay.1000".
std::string overlay_object_name();

// The block a local Mumble client creates for positional audio, e.g. "/MumbleLink.1000".
std::string mumble_link_object_name();

}  // namespace vorna::shared_blocks
