// Windows names: the overlay block lives in the session-local namespace, so two players logged
// on to one machine each get their own; "MumbleLink" is the plain name Mumble creates, which
// Windows also resolves in the session's namespace.
#include "shared_blocks/object_names.h"

namespace vorna::shared_blocks {

std::string overlay_object_name() { return "Local\\VornaVoiceOverlay"; }

std::string mumble_link_object_name() { return "MumbleLink"; }

}  // namespace vorna::shared_blocks
