#include "app/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/console_text.h"
#include "app/reconnect_loop.h"
#include "app/stop_signals.h"
#include "app/volume_saver.h"
#include "app/watchdog.h"
#include "audio/backend/device_layer.h"
#include "audio/engine/audio_engine.h"
#include "base/error_chain.h"
#include "base/thread_name.h"
#include "http_api/routes.h"
#include "http_api/server.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "persist/voice_prefs.h"
#include "shared_blocks/mumble_link_writer.h"
#include "shared_blocks/talking_shm.h"

namespace vorna::app {
namespace {

namespace asio = boost::asio;

constexpr const char* link_application_name = "Wyndhaven Realm";
constexpr const char* link_description = "Wyndhaven Realm proximity voice bridge";

float clamp_gain(float gain) { return std::clamp(gain, 0.0f, 4.0f); }

persist::VoicePrefs saved_preferences() {
  auto [saved, ignored_because] = persist::load_prefs_telling_why();
  if (!ignored_because.empty()) {
    logging::get(logging::Target::persist).warn(logging::texts::prefs_file_ignored, ignored_because);
  }
  return saved;
}

state::AudioSettings settings_from(const persist::VoicePrefs& saved) {
  state::AudioSettings settings;
  // The two mutes the game controls per session (mute_input, output_gate_open) always start
  // closed; only what the player chose in the settings screen carries over.
  if (saved.gain_input) settings.gain_input = clamp_gain(*saved.gain_input);
  if (saved.gain_output) settings.gain_output = clamp_gain(*saved.gain_output);
  if (saved.hard_mute) settings.hard_mute = *saved.hard_mute;
  if (saved.mute_output) settings.mute_output = *saved.mute_output;
  return settings;
}

// A block someone else prepared costs the overlay only; a system that gives us no block at
// all ends start-up.
std::shared_ptr<shared_blocks::TalkingShm> create_talking_shm() {
  std::shared_ptr<shared_blocks::TalkingShm> created;
  try {
    created = shared_blocks::TalkingShm::create();
  } catch (const std::exception& error) {
    std::throw_with_nested(std::runtime_error(std::string("talking shm init: ") + error.what()));
  }
  if (!created->refusal().empty()) {
    logging::get(logging::Target::bridge).warn(logging::texts::overlay_block_refused, created->refusal());
  }
  return created;
}

// Names the one thread of a pool, for top -H. A function of its own: posted from inside
// run_bridge, GCC 12 inlined the coroutine into run_main and warned of a mismatched delete.
void name_thread_of(asio::thread_pool& pool, const char* name) {
  asio::post(pool, [name] { base::name_this_thread(name); });
}

// Steps after the logger is up, in start-up order; returns the exit status.
asio::awaitable<int> run_bridge(const Cli& cli) {
  auto& log = logging::get(logging::Target::bridge);
  auto executor = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(executor.context());

  if (cli.log_file) {
    log.warn(logging::texts::log_file_ignored, *cli.log_file);
  }
  log.info(logging::texts::starting, program_version, cli.port);
  log.info(logging::texts::features);

  // In this order: Mumble Link, the overlay block, then the saved settings.
  auto mumble_link = std::make_unique<shared_blocks::MumbleLinkWriter>();
  mumble_link->on_refusal([](const std::string& refusal) {
    logging::get(logging::Target::bridge).warn(logging::texts::mumble_link_refused, refusal);
  });
  mumble_link->open(link_application_name, link_description);
  auto position = std::make_shared<state::PlayerPosition>(std::move(mumble_link));
  std::shared_ptr<shared_blocks::TalkingShm> talking_shm = create_talking_shm();
  const persist::VoicePrefs saved = saved_preferences();
  state::BridgeState state(cli.mumble_username, settings_from(saved), position, std::move(talking_shm));
  // The player's volumes for other players, as they left them.
  state.volume_file->restore(*state.roster);
  // Before anything that uses it runs; it stops (with its streams) when this returns.
  const auto engine = std::make_shared<audio::AudioEngine>(audio::backend::platform_host(), state.settings, state.mic_level);
  const audio::MixerSlot mixer_slot = base::make_shared_guarded<std::shared_ptr<audio::Mixer>>();

  asio::co_spawn(executor, run_watchdog(cli.watchdog_ms, state.position), asio::detached);

  // The player's files are written on a thread of their own: flushing one to a slow disk must
  // not hold the runtime, which carries the voice.
  asio::thread_pool files(1);
  name_thread_of(files, "vorna-files");
  asio::co_spawn(executor, keep_player_volumes_saved(state.roster, state.volume_file, files.get_executor()),
                 asio::detached);
  // The API's big answers (the speakers with a full roster) are built on a thread of their own
  // too: the runtime only sends them.
  asio::thread_pool answers(1);
  name_thread_of(answers, "vorna-answers");
  http_api::Router router = http_api::build_routes({.state = state,
                                                    .engine = engine,
                                                    .mixer_slot = mixer_slot,
                                                    .files = files.get_executor(),
                                                    .answers = answers.get_executor()});

  std::optional<ReconnectLoop> voice_connection;
  if (cli.mumble_username.empty()) {
    logging::get(logging::Target::mumble_client)
        .info(logging::texts::voice_connect_skipped);
  } else {
    mumble_client::SessionConfig session{.host = cli.mumble_host,
                                         .port = cli.mumble_port,
                                         .username = cli.mumble_username,
                                         .expected_sha256 = cli.mumble_cert_sha256,
                                         .audio = {.engine = engine,
                                                   .saved_input = saved.input,
                                                   .saved_output = saved.output,
                                                   .mixer_slot = mixer_slot}};
    voice_connection.emplace(executor, std::move(session), state::SessionShared(state));
  }

  std::optional<http_api::HttpServer> bound;
  std::optional<std::string> bind_failure;
  try {
    bound.emplace(io, cli.port, std::move(router));
  } catch (const boost::system::system_error& error) {
    // The system's own words, without Boost's source location.
    bind_failure = fmt::format(logging::texts::os_error, error.code().message(), error.code().value());
  }
  if (bind_failure) {
    if (voice_connection) co_await voice_connection->stop();
    throw std::runtime_error(*bind_failure);
  }
  http_api::HttpServer& server = *bound;

  // Installed before "listening on": a launcher may send Ctrl-C as soon as it sees that line.
  const StopSignals stop_signals(executor, [&server, &log] {
    log.info(logging::texts::shutdown_signal_received);
    server.stop();
  });
  log.info(logging::texts::listening_on, server.local_endpoint().address().to_string(),
           server.local_endpoint().port());

  co_await server.serve();
  // The session closes its connection and tasks before the runtime goes away.
  if (voice_connection) co_await voice_connection->stop();
  co_await save_player_volumes_if_behind(files.get_executor(), state.roster, state.volume_file);
  // A write still under way is finished, not cut off.
  files.join();
  co_return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
  const Utf8Console console;
  ignore_broken_pipes();
  const std::vector<std::string> arguments = utf8_arguments(argc, argv);
  std::vector<const char*> argument_pointers;
  for (const auto& argument : arguments) argument_pointers.push_back(argument.c_str());
  const CliOutcome outcome = parse_cli(static_cast<int>(argument_pointers.size()), argument_pointers.data());
  if (const int* exit_status = std::get_if<int>(&outcome)) return *exit_status;
  const Cli& cli = std::get<Cli>(outcome);

  logging::init();

  // One thread runs the whole runtime (HTTP, the session, voice over the network). Its work
  // comes in small pieces and is serialised per connection anyway; with a thread per core
  // the pieces of one stream hopped between threads and each hop woke a sleeping one, which
  // cost more than the work. Device work has its own thread, and so has writing the player's
  // files (flushed to disk on POST /audio/save and POST /audio/player): nothing here waits.
  int exit_status = 1;
  {
    asio::io_context io(1);
    asio::co_spawn(io, run_bridge(cli), [&](std::exception_ptr failure, int status) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          print_text(stderr, "Error: " + base::describe_error_chain(error) + "\n");
        }
        exit_status = 1;
      } else {
        exit_status = status;
      }
      // The watchdog ends with the runtime; the session has been stopped already.
      io.stop();
    });

    // On a thread of its own so that it can carry a name of its own: on Linux the main
    // thread's name is the process's, which ps, top and pgrep show.
    std::exception_ptr runtime_failure;
    std::thread runtime([&] {
      base::name_this_thread("vorna-io");
      try {
        io.run();
      } catch (...) {
        runtime_failure = std::current_exception();
      }
    });
    runtime.join();
    if (runtime_failure) std::rethrow_exception(runtime_failure);
  }  // the runtime goes first, so the last holders of the shared objects let go here
  return exit_status;
}

}  // namespace vorna::app
