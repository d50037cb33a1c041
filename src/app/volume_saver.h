#pragma once
// Keeps players.json up to date with volumes that change without the player asking: a volume
// kept by a name becomes its person's when they are first seen with their certificate, and a
// person's label follows the name they go by. Looks once a second on the runtime and writes on
// the files thread; POST /audio/player writes its own changes at once.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "state/player_volume_file.h"
#include "state/roster.h"

namespace vorna::app {

// Writes them on the files thread when they changed since the last write; at shutdown too, so
// that nothing seen just before is lost.
boost::asio::awaitable<void> save_player_volumes_if_behind(const boost::asio::any_io_executor& files,
                                                           std::shared_ptr<const state::Roster> roster,
                                                           std::shared_ptr<state::PlayerVolumeFile> file);

// Runs until the runtime stops.
boost::asio::awaitable<void> keep_player_volumes_saved(std::shared_ptr<const state::Roster> roster,
                                                       std::shared_ptr<state::PlayerVolumeFile> file,
                                                       boost::asio::any_io_executor files);

}  // namespace vorna::app
