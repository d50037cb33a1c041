// POSIX names: per user, like Mumble's "/MumbleLink.<uid>".
#include "talking_shm/object_names.h"

#include <unistd.h>

namespace vorna::talking_shm {

std::string overlay_object_name() { return "/VornaVoiceOverlay." + std::to_string(::getuid()); }

std::string mumble_link_object_name() { return "/MumbleLink." + std::to_string(::getuid()); }

}  // namespace vorna::talking_shm
