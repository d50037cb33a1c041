// run_session against a scripted server in this process, for what a real Mumble server
// will not do on demand: refusing us, breaking the framing, presenting another
// certificate, going silent, answering UDP pings only when told to, or losing and resyncing
// the voice crypt's nonces.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <set>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/ssl.h>

#include "audio/backend/device_layer.h"
#include "audio/engine/audio_engine.h"

#include "mumble_wire/control_test_support.h"
#include "fake_mumble_server.h"
#include "scripted_session_fixture.h"
#include "mumble_wire/control_builders.h"
#include "mumble_crypt/voice_crypt.h"
#include "base/wall_clock.h"

namespace vorna::mumble_client {
namespace {

using namespace testing;
using namespace mumble_wire::testing;
using namespace std::chrono_literals;

// The messages of an error chain, outermost first.
std::vector<std::string> error_chain(std::exception_ptr failure) {
  std::vector<std::string> messages;
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      messages.emplace_back(error.what());
      try {
        std::rethrow_if_nested(error);
        failure = nullptr;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  return messages;
}

// Empty when the session ended normally.
std::vector<std::string> session_outcome(std::future<void>& session, std::chrono::seconds limit = 15s) {
  if (session.wait_for(limit) != std::future_status::ready) return {"session still running"};
  try {
    session.get();
    return {};
  } catch (...) {
    return error_chain(std::current_exception());
  }
}

template <class Message>
const Message& as(const mumble_wire::ControlMessage& message) {
  const auto* body = std::get_if<Message>(&message.as_variant());
  if (!body) throw std::runtime_error("unexpected " + std::string(message.name()));
  return *body;
}

asio::awaitable<void> read_version_and_authenticate(FakeClient& client) {
  const auto version = co_await client.read();
  as<MumbleProto::Version>(version);
  const auto authenticate = co_await client.read();
  as<MumbleProto::Authenticate>(authenticate);
}

// Reads until the client goes away.
asio::awaitable<void> drain(FakeClient& client) {
  try {
    for (;;) co_await client.read();
  } catch (const std::exception&) {
  }
}

class SessionTest : public ScriptedSessionTest {};

TEST_F(SessionTest, SendsVersionAuthenticateAndAFullPingThenEndsCleanlyWhenTheServerCloses) {
  MumbleProto::Version version;
  MumbleProto::Authenticate authenticate;
  std::optional<MumbleProto::Ping> first_ping;
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    version = as<MumbleProto::Version>(co_await client->read());
    authenticate = as<MumbleProto::Authenticate>(co_await client->read());
    // The ping and the two announcers start together, right after Authenticate.
    for (int i = 0; i < 3 && !first_ping; ++i) {
      const auto message = co_await client->read();
      if (const auto* ping = std::get_if<MumbleProto::Ping>(&message.as_variant())) first_ping = *ping;
    }
    MumbleProto::ServerSync sync;
    sync.set_session(5);
    sync.set_welcome_text("hi there");
    co_await client->send(sync);
    co_await client->close();
  });
  // The real device layer, with no sound server reachable in this test.
  SessionConfig config = server->config_for(certificate.sha256);
  config.audio.engine =
      std::make_shared<audio::AudioEngine>(audio::backend::platform_host(), shared.settings, shared.mic_level);
  auto session = start_session(config);

  EXPECT_EQ(session_outcome(session), std::vector<std::string>{});
  await_result(script);
  EXPECT_EQ(version.version_v1(), 0x10404u);
  EXPECT_FALSE(version.has_version_v2());
  EXPECT_EQ(authenticate.username(), "bridge-test");
  EXPECT_TRUE(authenticate.has_password());
  EXPECT_TRUE(authenticate.opus());
  ASSERT_TRUE(first_ping);
  const auto& ping = *first_ping;
  EXPECT_TRUE(ping.has_timestamp() && ping.has_good() && ping.has_late() && ping.has_lost() && ping.has_resync() &&
              ping.has_udp_packets() && ping.has_tcp_packets() && ping.has_udp_ping_avg() &&
              ping.has_udp_ping_var() && ping.has_tcp_ping_avg() && ping.has_tcp_ping_var());
  EXPECT_NEAR(static_cast<double>(ping.timestamp()), static_cast<double>(base::unix_time_us()), 30e6);
  EXPECT_EQ(ping.tcp_ping_avg(), 5.0f);
  EXPECT_EQ(ping.good() + ping.late() + ping.lost() + ping.udp_packets(), 0u);

  EXPECT_TRUE(log->contains("[mumble-client] connecting to 127.0.0.1:" + std::to_string(server->port()) +
                            " as bridge-test"));
  EXPECT_TRUE(log->contains("[mumble-client] TLS handshake OK"));
  EXPECT_TRUE(log->contains("[mumble-client] Authenticate sent, awaiting ServerSync"));
  EXPECT_TRUE(log->contains("[mumble-client] ✓ ServerSync — session=5 welcome=\"hi there\""));
  EXPECT_TRUE(log->contains("[mumble-client] connection closed normally — read 1 packets total"));
  // No sound server is reachable here: both devices count as failed, the bridge as connected.
  EXPECT_TRUE(shared.diag->mumble_connected.get());
  const audio::AudioStatus audio = config.audio.engine->status();
  EXPECT_FALSE(audio.capture_ok);
  EXPECT_FALSE(audio.playback_ok);
  EXPECT_TRUE(audio.playback_error.has_value());
  EXPECT_TRUE(log->contains("[mumble-client] capture init failed: "));
}

TEST_F(SessionTest, RejectEndsTheSessionWithReasonNameAndText) {
  struct Case {
    int type;
    std::string reason;
    std::string error;
  };
  for (const Case& c : {Case{3, "bad password", "server rejected: WrongUserPW bad password"},
                        Case{9, "", "server rejected: None "}}) {
    auto script = run_script([&]() -> asio::awaitable<void> {
      auto client = co_await server->accept();
      co_await read_version_and_authenticate(*client);
      // Written by hand: protobuf itself refuses to set an enumeration value it does not know.
      Bytes body;
      body.reserve(4 + c.reason.size());  // no growing below: GCC 12 warns falsely about it
      body.push_back(0x08);
      body.push_back(static_cast<std::uint8_t>(c.type));
      if (!c.reason.empty()) {
        body.push_back(0x12);
        body.push_back(static_cast<std::uint8_t>(c.reason.size()));
        body.insert(body.end(), c.reason.begin(), c.reason.end());
      }
      co_await client->send_raw(frame(4, body));
      co_await drain(*client);
    });
    auto session = start_session(server->config_for(certificate.sha256));
    EXPECT_EQ(session_outcome(session), std::vector<std::string>{c.error});
    await_result(script);
  }
}

TEST_F(SessionTest, BrokenFramesEndTheSessionWithTheReadError) {
  struct Case {
    std::vector<std::uint8_t> bytes;  // followed by a clean TLS close
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{0, 3, 0, 0x80, 0, 0}, "packet too long"},                 // 8388608 announced
      {{0, 3, 0, 0, 0, 10, 1, 2, 3}, "bytes remaining on stream"},  // a torn frame
  };
  for (const Case& c : cases) {
    log->clear();
    auto script = run_script([&]() -> asio::awaitable<void> {
      auto client = co_await server->accept();
      co_await read_version_and_authenticate(*client);
      co_await client->send_raw(c.bytes);
      co_await client->close();
    });
    auto session = start_session(server->config_for(certificate.sha256));
    EXPECT_EQ(session_outcome(session), std::vector<std::string>{"stream read: " + c.reason});
    EXPECT_TRUE(log->contains("[mumble-client] stream read FAILED after 0 packets: " + c.reason)) << log->text();
    await_result(script);
  }
}

TEST_F(SessionTest, OnlyThePinnedDigestDecidesAndNamesGoOutOnlyForDnsHosts) {
  const TestCertificate expired = make_certificate("expired.example", -7200, -3600);
  const TestCertificate other_name = make_certificate("some-other-host.example");
  struct Case {
    const TestCertificate* served;
    std::string host;
    std::optional<std::string> expected_server_name;
  };
  for (const Case& c : {Case{&expired, "127.0.0.1", std::nullopt}, Case{&other_name, "localhost", "localhost"}}) {
    FakeMumbleServer pinned(runtime->io, *c.served);
    std::optional<std::string> server_name;
    auto script = run_script([&]() -> asio::awaitable<void> {
      auto client = co_await pinned.accept();
      if (const char* name = SSL_get_servername(client->stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
        server_name = name;
      }
      co_await read_version_and_authenticate(*client);
      co_await client->close();
    });
    SessionConfig config = pinned.config_for(c.served->sha256);
    config.host = c.host;
    auto session = start_session(config);
    EXPECT_EQ(session_outcome(session), std::vector<std::string>{}) << c.host;
    await_result(script);
    EXPECT_EQ(server_name, c.expected_server_name);
  }

  // One byte off: refused before anything is sent, the mismatch as the cause.
  log->clear();
  Sha256Digest wrong = certificate.sha256;
  wrong[31] ^= 0x01;
  std::string server_side;
  auto script = run_script([&]() -> asio::awaitable<void> { server_side = co_await server->accept_failing_handshake(); });
  auto session = start_session(server->config_for(wrong));
  const auto outcome = session_outcome(session);
  await_result(script);
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_EQ(outcome[0], "tls handshake");
  EXPECT_EQ(outcome[1], "mumble server cert sha256 mismatch: got " + format_digest(certificate.sha256) +
                            ", expected " + format_digest(wrong));
  EXPECT_NE(server_side, "handshake completed");
  EXPECT_FALSE(log->contains("TLS handshake OK")) << log->text();
}

TEST_F(SessionTest, ASilentServerEndsTheSessionAlsoBeforeTheHandshake) {
  // Before TLS: the connection is accepted and never answered.
  {
    std::optional<asio::ip::tcp::socket> held;
    auto script = run_script([&]() -> asio::awaitable<void> { held.emplace(co_await server->accept_plain()); });
    auto session = start_session(server->config_for(certificate.sha256, 1s));
    EXPECT_EQ(session_outcome(session, 5s), std::vector<std::string>{"server silent for 1s"});
    await_result(script);
  }
  // After the handshake: the server reads everything and says nothing.
  {
    auto script = run_script([&]() -> asio::awaitable<void> {
      auto client = co_await server->accept();
      co_await drain(*client);
    });
    auto session = start_session(server->config_for(certificate.sha256, 1s));
    EXPECT_EQ(session_outcome(session, 5s), std::vector<std::string>{"server silent for 1s"});
    await_result(script);
  }
  EXPECT_EQ(silence_message(30s), "server silent for 30s");
}

TEST_F(SessionTest, KeepsTheRosterLearnsAnnouncementsAndAnnouncesItsOwn) {
  shared.position->post({.pos = {0, 0, 0, 0}, .cell = "market"});
  std::set<std::string> announced;
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await read_version_and_authenticate(*client);
    const auto user = [](std::uint32_t session, std::optional<std::string> name) {
      MumbleProto::UserState state;
      state.set_session(session);
      if (name) state.set_name(*name);
      state.set_channel_id(4);
      return state;
    };
    const auto text = [](std::uint32_t actor, std::string message) {
      MumbleProto::TextMessage text;
      text.set_actor(actor);
      text.set_message(std::move(message));
      return text;
    };
    co_await client->send(text(7, "SDR:500"));  // before we know who 7 is: lost
    co_await client->send(user(7, "alice"));
    co_await client->send(user(7, std::nullopt));  // a mute change or the like
    co_await client->send(text(7, "SDR: 350.5 "));
    co_await client->send(text(7, "CELL:  cave "));
    co_await client->send(text(7, " SDR:100"));
    co_await client->send(user(8, "bob"));
    co_await client->send(text(8, "CELL:   "));
    MumbleProto::UserRemove removed;
    removed.set_session(8);
    co_await client->send(removed);
    MumbleProto::ChannelState channel;
    channel.set_channel_id(4);
    channel.set_name("Tavern");
    co_await client->send(channel);
    MumbleProto::CodecVersion codec;
    codec.set_alpha(-2147483637);
    codec.set_beta(0);
    codec.set_prefer_alpha(true);
    codec.set_opus(true);
    co_await client->send(codec);
    while (announced.size() < 2) {
      const auto message = co_await client->read();
      if (const auto* sent = std::get_if<MumbleProto::TextMessage>(&message.as_variant())) {
        EXPECT_EQ(std::vector<std::uint32_t>(sent->tree_id().begin(), sent->tree_id().end()),
                  std::vector<std::uint32_t>{0});
        announced.insert(sent->message());
      }
    }
    co_await client->close();
  });
  auto session = start_session(server->config_for(certificate.sha256));
  EXPECT_EQ(session_outcome(session), std::vector<std::string>{});
  await_result(script);

  EXPECT_EQ(announced, (std::set<std::string>{"SDR:2100", "CELL:market"}));
  EXPECT_EQ(shared.roster->names(), (std::map<std::uint32_t, std::string>{{7, "alice"}}));
  EXPECT_EQ(shared.roster->ranges(), (std::map<std::string, float>{{"alice", 350.5f}}));
  EXPECT_EQ(shared.roster->cells(), (std::map<std::string, std::string>{{"alice", "cave"}}));
  for (const char* line : {"[mumble-client] user: session=7 name=\"alice\" channel=4",
                           "[mumble-client] user: session=8 name=\"bob\" channel=4",
                           "[mumble-client] text: actor=7 msg=\" SDR:100\"", "[mumble-client] user left: session=8",
                           "[mumble-client] channel: id=4 name=\"Tavern\"",
                           "[mumble-client] codec: alpha=-2147483637 beta=0 opus=true"}) {
    EXPECT_TRUE(log->contains(line)) << line << "\n" << log->text();
  }
}

// The fake server's UDP side: its crypt (behind a lock: the script changes its nonces while
// the echo task runs) and what it has seen.
struct FakeUdpSide {
  FakeUdpSide(const std::string& key, const std::string& send_nonce, const std::string& receive_nonce)
      : crypt(bytes16(key), bytes16(send_nonce), bytes16(receive_nonce)) {}
  static std::span<const std::uint8_t, 16> bytes16(const std::string& text) {
    return std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(text.data()), 16);
  }
  // A ping packet encrypted under the server's send IV, as the server's reply would be.
  std::vector<std::uint8_t> encrypted_ping() {
    std::vector<std::uint8_t> datagram(mumble_crypt::kHeaderSize);
    mumble_wire::encode_voice_packet(mumble_wire::PingPacket{base::unix_time_us()}, datagram);
    std::lock_guard lock(mutex);
    crypt.encrypt_in_place(datagram);
    return datagram;
  }

  std::mutex mutex;
  mumble_crypt::VoiceCrypt crypt;
  std::atomic<bool> echoing{true};
  std::atomic<unsigned> refused{0};
  std::optional<asio::ip::udp::endpoint> client;  // under mutex
};

// Decrypts our pings and echoes them while `echoing`.
asio::awaitable<void> echo_udp(asio::ip::udp::socket& udp, FakeUdpSide& side) {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    asio::ip::udp::endpoint from;
    const std::size_t size = co_await udp.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    std::vector<std::uint8_t> reply(mumble_crypt::kHeaderSize);
    {
      std::lock_guard lock(side.mutex);
      side.client = from;
      const auto result = side.crypt.decrypt_in_place(datagram);
      if (!result.ok()) ++side.refused;
      if (!result.ok() || !side.echoing) continue;
      // Pings come back as they went, like murmurd's; audio is not echoed.
      const auto plain = datagram.begin() + mumble_crypt::kHeaderSize;
      if (result.plain_size == 0 || (*plain >> 5) != 1) continue;
      reply.insert(reply.end(), plain, plain + static_cast<std::ptrdiff_t>(result.plain_size));
      side.crypt.encrypt_in_place(reply);
    }
    co_await udp.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST_F(SessionTest, CryptSetupOpensUdpOnceAndEchoesDecideTheTransport) {
  const std::string key(16, 'k'), client_nonce(16, 'c'), server_nonce(16, 's');
  // The server sends from the server nonce and receives from the client nonce.
  FakeUdpSide udp_side(key, server_nonce, client_nonce);
  std::atomic<bool>& echoing = udp_side.echoing;
  std::unique_ptr<FakeClient> connected;
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await read_version_and_authenticate(*client);
    MumbleProto::CryptSetup short_key;
    short_key.set_key(key.substr(1));
    short_key.set_client_nonce(client_nonce);
    short_key.set_server_nonce(server_nonce);
    co_await client->send(short_key);
    MumbleProto::CryptSetup full;
    full.set_key(key);
    full.set_client_nonce(client_nonce);
    full.set_server_nonce(server_nonce);
    co_await client->send(full);
    co_await client->send(full);
    asio::co_spawn(server->udp.get_executor(), echo_udp(server->udp, udp_side), asio::detached);
    connected = std::move(client);
  });
  auto session = start_session(server->config_for(certificate.sha256));
  await_result(script);

  EXPECT_TRUE(log->wait_for("[mumble-client] CryptSetup sin llaves completas (key=15 cn=16 sn=16) — se queda en túnel TCP"));
  EXPECT_TRUE(log->wait_for("[udp-voice] socket abierto hacia 127.0.0.1:" + std::to_string(server->port()) +
                            "; probando UDP (la voz sigue por TCP hasta confirmar)"));
  EXPECT_TRUE(log->wait_for("[mumble-client] CryptSetup adicional (resync) — ignorado"));
  EXPECT_TRUE(log->wait_for("[udp-voice] ✓ UDP confirmado (rtt "));
  const auto stats = shared.diag->udp_stats.get();
  ASSERT_TRUE(stats);
  const auto usable = [&] { return udp_voice::udp_usable(*stats); };
  EXPECT_TRUE(wait_until(usable, 2s));

  // Replies stop: 6 s after the last one the tunnel carries voice again; pings go on, and
  // the next reply brings UDP back.
  echoing = false;
  const auto last_pong = stats->last_pong_at.load();
  EXPECT_TRUE(wait_until([&] { return !usable(); }, 9s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_pong, 6000ms);
  EXPECT_TRUE(log->wait_for("[udp-voice] sin respuesta UDP desde hace ", 5s)) << log->text();
  echoing = true;
  // Pings go out every second again while UDP is not usable.
  EXPECT_TRUE(wait_until(usable, 2500ms));
  EXPECT_TRUE(log->wait_for("[udp-voice] ✓ UDP de vuelta (rtt ", 1s)) << log->text();
  EXPECT_EQ(shared.diag->udp_stats.get(), stats);  // the resync kept the first transport
  EXPECT_GE(stats->packets_sent.load(), 3u);
  EXPECT_EQ(stats->good.load(), stats->packets_recv.load());

  // Closed before the test goes on: the session may end first, and the client must not be
  // gone when the close runs.
  asio::post(runtime->io, asio::use_future([&] { connected->stream.lowest_layer().close(); })).get();
  const auto outcome = session_outcome(session);
  ASSERT_FALSE(outcome.empty());
  EXPECT_EQ(outcome[0].rfind("stream read: ", 0), 0u) << outcome[0];
}

// The CryptSetups the bridge sent, read off the connection by a task of the test.
struct SentCryptSetups {
  std::vector<MumbleProto::CryptSetup> all() {
    std::lock_guard lock(mutex);
    return setups;
  }
  std::size_t count_empty() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(setups.begin(), setups.end(), [](const auto& setup) {
      return !setup.has_key() && !setup.has_client_nonce() && !setup.has_server_nonce();
    }));
  }
  std::mutex mutex;
  std::vector<MumbleProto::CryptSetup> setups;
};

asio::awaitable<void> collect_crypt_setups(FakeClient& client, SentCryptSetups& sent) {
  try {
    for (;;) {
      const auto message = co_await client.read();
      if (const auto* setup = std::get_if<MumbleProto::CryptSetup>(&message.as_variant())) {
        std::lock_guard lock(sent.mutex);
        sent.setups.push_back(*setup);
      }
    }
  } catch (const std::exception&) {
  }
}

// A session whose UDP transport runs against udp_side: the full CryptSetup (key, client and
// server nonce) sent, the echo task started, and every CryptSetup the bridge sends collected.
// The client's reads and writes all run on one strand.
class ResyncTest : public SessionTest {
 protected:
  static constexpr char key_byte = 'k', client_byte = 'c', server_byte = 's';
  const std::string key = std::string(16, key_byte), client_nonce = std::string(16, client_byte),
                    server_nonce = std::string(16, server_byte);

  // Everything that refers to the io context goes before it: the client's socket and strand.
  // The UDP side outlives the runtime, so the echo task never finds it gone.
  void TearDown() override {
    runtime->stop();
    connected.reset();
    client_strand.reset();
    SessionTest::TearDown();
  }

  // The server sends from send_nonce and receives from receive_nonce.
  FakeUdpSide& make_udp_side(const std::string& send_nonce, const std::string& receive_nonce) {
    return udp_side_storage.emplace(key, send_nonce, receive_nonce);
  }

  void connect(FakeUdpSide& udp_side) {
    auto script = run_script([&]() -> asio::awaitable<void> {
      auto client = co_await server->accept();
      co_await read_version_and_authenticate(*client);
      MumbleProto::CryptSetup full;
      full.set_key(key);
      full.set_client_nonce(client_nonce);
      full.set_server_nonce(server_nonce);
      co_await client->send(full);
      asio::co_spawn(server->udp.get_executor(), echo_udp(server->udp, udp_side), asio::detached);
      connected = std::move(client);
    });
    session = start_session(server->config_for(certificate.sha256));
    await_result(script);
    asio::co_spawn(*client_strand, collect_crypt_setups(*connected, sent), asio::detached);
  }

  void send(const mumble_wire::ControlMessage& message) {
    auto done = asio::co_spawn(*client_strand, connected->send(message), asio::use_future);
    await_result(done);
  }

  void send_datagrams(FakeUdpSide& udp_side, int count) {
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int i = 0; i < count; ++i) datagrams.push_back(udp_side.encrypted_ping());
    const auto to = [&] {
      std::lock_guard lock(udp_side.mutex);
      return udp_side.client.value();
    }();
    auto done = run_script([&]() -> asio::awaitable<void> {
      for (const auto& datagram : datagrams) {
        co_await server->udp.async_send_to(asio::buffer(datagram), to, asio::use_awaitable);
      }
    });
    await_result(done);
  }

  void end_session() {
    asio::post(*client_strand, [&] { connected->stream.lowest_layer().close(); });
    const auto outcome = session_outcome(session);
    ASSERT_FALSE(outcome.empty());
    EXPECT_EQ(outcome[0].rfind("stream read: ", 0), 0u) << outcome[0];
  }

  std::optional<FakeUdpSide> udp_side_storage;
  std::optional<asio::strand<asio::io_context::executor_type>> client_strand{asio::make_strand(runtime->io)};
  std::unique_ptr<FakeClient> connected;
  std::future<void> session;
  SentCryptSetups sent;
};

TEST_F(ResyncTest, AnEmptyCryptSetupIsAnsweredWithTheSendIvWhichLetsTheServerDecryptUs) {
  // The server's receive nonce is not ours: it refuses our pings, as after a long outage.
  FakeUdpSide& udp_side = make_udp_side(server_nonce, std::string(16, 'x'));
  connect(udp_side);
  ASSERT_TRUE(wait_until([&] { return udp_side.refused.load() >= 2; }, 5s));
  const auto stats = shared.diag->udp_stats.get();
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->confirmed.load());

  send(MumbleProto::CryptSetup{});
  ASSERT_TRUE(wait_until([&] { return !sent.all().empty(); }, 5s));
  const auto answer = sent.all().front();
  EXPECT_FALSE(answer.has_key());
  EXPECT_FALSE(answer.has_server_nonce());
  ASSERT_EQ(answer.client_nonce().size(), 16u);
  // The IV of the last datagram sent: the client nonce counted up once per datagram (few
  // enough here that byte 0 does not carry).
  EXPECT_EQ(answer.client_nonce().substr(1), client_nonce.substr(1));
  const int sent_datagrams = static_cast<std::uint8_t>(answer.client_nonce()[0]) - client_byte;
  EXPECT_GE(sent_datagrams, 2);
  EXPECT_LE(sent_datagrams, static_cast<int>(stats->packets_sent.load()));
  EXPECT_TRUE(log->wait_for("[mumble-client] el servidor pide resync del nonce — enviado client_nonce", 1s));

  // The server takes it, as murmurd does: our next ping decrypts and UDP confirms.
  {
    std::lock_guard lock(udp_side.mutex);
    udp_side.crypt.set_decrypt_iv(FakeUdpSide::bytes16(answer.client_nonce()));
  }
  EXPECT_TRUE(log->wait_for("[udp-voice] ✓ UDP confirmado (rtt ", 3s)) << log->text();
  EXPECT_EQ(sent.all().size(), 1u);  // nothing asked of the server: nothing failed on our side
  end_session();
}

TEST_F(ResyncTest, UndecryptableBurstsAskOncePerFiveSecondsAndTheServerNonceAloneSetsTheReceiveIv) {
  FakeUdpSide& udp_side = make_udp_side(server_nonce, client_nonce);
  connect(udp_side);
  EXPECT_TRUE(log->wait_for("[udp-voice] ✓ UDP confirmado (rtt ", 5s));
  const auto stats = shared.diag->udp_stats.get();
  ASSERT_TRUE(stats);
  const auto jump_server_iv = [&] {
    // 300 datagrams the bridge never got: more than its window, byte 0 alone no longer says
    // which IV the next one has.
    std::lock_guard lock(udp_side.mutex);
    std::vector<std::uint8_t> lost(mumble_crypt::kHeaderSize + 8);
    for (int i = 0; i < 300; ++i) udp_side.crypt.encrypt_in_place(lost);
  };

  jump_server_iv();
  send_datagrams(udp_side, 10);
  ASSERT_TRUE(wait_until([&] { return sent.count_empty() == 1; }, 3s)) << log->text();
  const auto first_request_seen = std::chrono::steady_clock::now();
  EXPECT_TRUE(log->wait_for("[udp-voice] pidiendo al servidor resync del nonce (datagramas que no se descifran)", 1s));
  // Another burst at once: no second request.
  send_datagrams(udp_side, 10);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sent.count_empty(), 1u);
  EXPECT_EQ(sent.all().size(), 1u);

  // The server answers with its nonce alone: the receive IV moves, the counters stay.
  const std::uint32_t good_before = stats->good.load();
  EXPECT_GE(good_before, 1u);
  MumbleProto::CryptSetup answer;
  {
    std::lock_guard lock(udp_side.mutex);
    const auto& iv = udp_side.crypt.encrypt_iv();
    answer.set_server_nonce(std::string(iv.begin(), iv.end()));
  }
  log->clear();
  send(answer);
  // The same nonce again (the answer to a second request, say) changes nothing and says so
  // only at debug level.
  send(answer);
  EXPECT_TRUE(
      log->wait_for("[mumble-client] resync del servidor: server_nonce nuevo aplicado a la recepción UDP", 3s));
  std::this_thread::sleep_for(300ms);
  const std::string lines = log->text();
  EXPECT_EQ(lines.find("resync del servidor"), lines.rfind("resync del servidor")) << lines;
  send_datagrams(udp_side, 3);
  EXPECT_TRUE(wait_until([&] { return stats->good.load() >= good_before + 3; }, 3s))
      << good_before << " " << stats->good.load();
  EXPECT_TRUE(udp_voice::udp_usable(*stats));

  // 5 s after the first request the next bad spell asks again, once.
  std::this_thread::sleep_until(first_request_seen + 5100ms);
  jump_server_iv();
  send_datagrams(udp_side, 10);
  EXPECT_TRUE(wait_until([&] { return sent.count_empty() == 2; }, 3s)) << log->text();
  send_datagrams(udp_side, 10);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sent.count_empty(), 2u);
  end_session();
}

}  // namespace
}  // namespace vorna::mumble_client
