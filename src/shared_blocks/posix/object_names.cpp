// POSIX names: per user, like Mumble's "/MumbleLink.<uid>".
#include "shared_blocks/object_names.h"

#include <unistd.h>

namespace vorna::shared_blocks {

std::string overlay_object_name() { return "/VornaVoiceOverlay." + std::to_string(::getuid()); }

std::string mumble_link_object_name() { return "/MumbleLink." + std::to_string(::getuid()); }

}  // namespace vorna::shared_blocks
