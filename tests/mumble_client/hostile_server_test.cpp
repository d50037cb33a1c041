// run_session against a scripted server that sends what a hostile or broken one might: names
// that aren't UTF-8, texts that would forge log lines, a tunnelled packet of millions of empty
// legacy frames, one large frame trickling in slower than the silence limit, and texts and
// floods whose size only the server decides.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>
#include <sstream>

#include "fake_mumble_server.h"
#include "scripted_session_fixture.h"
#include "mumble_wire/control_test_support.h"

namespace vorna::mumble_client {
namespace {

using namespace testing;
using namespace mumble_wire::testing;
using namespace std::chrono_literals;

constexpr std::uint16_t udp_tunnel_type = 1;
constexpr std::uint16_t user_state_type = 9;
constexpr std::uint16_t text_message_type = 11;

// The session's end: empty when it ended normally, else its outermost message.
std::string session_end(std::future<void>& session, std::chrono::seconds limit = 20s) {
  if (session.wait_for(limit) != std::future_status::ready) return "session still running";
  try {
    session.get();
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

asio::awaitable<void> skip_version_and_authenticate(FakeClient& client) {
  co_await client.read();
  co_await client.read();
}

MumbleProto::UserState user(std::uint32_t session, const std::string& name) {
  MumbleProto::UserState state;
  state.set_session(session);
  state.set_name(name);
  state.set_channel_id(0);
  return state;
}

MumbleProto::TextMessage text(std::uint32_t actor, const std::string& message) {
  MumbleProto::TextMessage text;
  text.set_actor(actor);
  text.set_message(message);
  return text;
}

class HostileServerTest : public ScriptedSessionTest {
 protected:
  std::future<void> start_session(std::chrono::milliseconds silence = 30s) {
    return ScriptedSessionTest::start_session(server->config_for(certificate.sha256, silence));
  }
};

// A name that isn't UTF-8 is kept with U+FFFD in place of each bad byte, so everything keyed by
// it (ranges, cells) can be answered as JSON; the same bytes always give the same name.
TEST_F(HostileServerTest, NamesThatAreNotUtf8AreMadeValid) {
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await skip_version_and_authenticate(*client);
    co_await client->send(user(5, "Bj\xF6rn\xC3"));  // Latin-1 ö, then a cut-off sequence
    co_await client->send(text(5, "SDR:300"));
    co_await client->send(text(5, "CELL:s\xFF"));
    co_await client->send(user(6, "\xED\xA0\x80x"));  // an encoded surrogate
    co_await client->send(user(5, "Bj\xF6rn\xC3"));   // sent again: the same name
    co_await client->close();
  });
  auto session = start_session();
  EXPECT_EQ(session_end(session), "");
  await_result(script);

  const std::string bjorn = "Bj\uFFFDrn\uFFFD";
  EXPECT_EQ(shared.roster->names(),
            (std::map<std::uint32_t, std::string>{{5, bjorn}, {6, "\uFFFD\uFFFD\uFFFDx"}}));
  EXPECT_EQ(shared.roster->ranges(), (std::map<std::string, float>{{bjorn, 300.0f}}));
  EXPECT_EQ(shared.roster->cells(), (std::map<std::string, std::string>{{bjorn, "s\uFFFD"}}));
  EXPECT_TRUE(log->contains("[mumble-client] user: session=5 name=\"" + bjorn + "\" channel=0")) << log->text();
}

// Texts from the server are logged with their line breaks and other controls escaped, so a
// server can't end our log line and write one of its own.
TEST_F(HostileServerTest, ServerTextsCannotForgeLogLines) {
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await skip_version_and_authenticate(*client);
    MumbleProto::ServerSync sync;
    sync.set_session(3);
    sync.set_welcome_text("hi\r\n2026-01-01T00:00:00.000000Z info vorna_mumble_bridge: listening on http://x");
    co_await client->send(sync);
    MumbleProto::ChannelState channel;
    channel.set_channel_id(2);
    channel.set_name("a\u2028b\u2029c\x1B[31m\x7F\xC2\x85");
    co_await client->send(channel);
    co_await client->send(user(4, "tab\there\n"));
    co_await client->send(text(4, "chat\nline\xFF"));
    co_await client->close();
  });
  auto session = start_session();
  EXPECT_EQ(session_end(session), "");
  await_result(script);

  for (const std::string line : {
           "[mumble-client] ✓ ServerSync — session=3 welcome=\"hi\\r\\n2026-01-01T00:00:00.000000Z info "
           "vorna_mumble_bridge: listening on http://x\"",
           "[mumble-client] channel: id=2 name=\"a\\u{2028}b\\u{2029}c\\u{1b}[31m\\u{7f}\\u{85}\"",
           "[mumble-client] user: session=4 name=\"tab\\there\\n\" channel=0",
           "[mumble-client] text: actor=4 msg=\"chat\\nline\uFFFD\"",
       }) {
    EXPECT_TRUE(log->contains(line)) << line << "\n" << log->text();
  }
  const std::string all = log->text();
  EXPECT_EQ(all.find('\r'), std::string::npos);
  EXPECT_EQ(all.find("\u2028"), std::string::npos);
}

// A tunnelled CELT packet of ~8 M empty frames (the largest frame the control channel takes) is
// read without building millions of frames; the session carries on with what follows.
TEST_F(HostileServerTest, ATunnelledPacketOfMillionsOfEmptyLegacyFramesIsBounded) {
  Bytes packet = {0x00, 0x07, 0x01};  // CELT alpha, session 7, sequence 1
  packet.resize(mumble_wire::kMaxControlPayload - 1, 0x80);  // empty frames, "another follows"
  packet.push_back(0x00);                                   // the last one
  ASSERT_EQ(packet.size(), mumble_wire::kMaxControlPayload);
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await skip_version_and_authenticate(*client);
    co_await client->send(user(7, "carol"));
    co_await client->send_raw(frame(udp_tunnel_type, packet));
    co_await client->send(user(8, "dave"));
    co_await client->close();
  });
  auto session = start_session();
  EXPECT_EQ(session_end(session, 60s), "");
  await_result(script, 60s);
  EXPECT_EQ(shared.roster->names(), (std::map<std::uint32_t, std::string>{{7, "carol"}, {8, "dave"}}));
}

// Any bytes count as hearing from the server: one large frame arriving slowly but steadily,
// over three times the silence limit, is read whole and the session goes on.
TEST_F(HostileServerTest, AFrameTricklingInSlowerThanTheSilenceLimitKeepsTheSession) {
  const std::string long_text(6000, 'z');
  const Bytes whole = frame(text_message_type, text(9, long_text).SerializeAsString());
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await skip_version_and_authenticate(*client);
    asio::steady_timer pause(client->stream.get_executor());
    constexpr std::size_t pieces = 20;  // one every 200 ms: 4 s for a 1 s limit
    const std::size_t step = whole.size() / pieces + 1;
    for (std::size_t at = 0; at < whole.size(); at += step) {
      const std::size_t end = std::min(whole.size(), at + step);
      co_await client->send_raw(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(at),
                                      whole.begin() + static_cast<std::ptrdiff_t>(end)));
      pause.expires_after(200ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await client->close();
  });
  auto session = start_session(1s);
  EXPECT_EQ(session_end(session), "");
  await_result(script, 30s);
  // Read whole: the line shows the text's first 256 characters.
  EXPECT_TRUE(log->contains("[mumble-client] text: actor=9 msg=\"" + long_text.substr(0, 256) + "…\""))
      << log->text().substr(0, 2000);
}

// Sizes only the server decides: a cell and a chat of megabytes, a name of megabytes and 50 000
// users. What is kept is cut to its bound (the cell is then compared by its key), log lines show
// the start of a text, and a flood of one kind of line becomes a few lines and a count.
TEST_F(HostileServerTest, HugeCellsChatsNamesAndUserFloodsStayBounded) {
  const std::string huge(5 << 20, 'c');
  constexpr std::uint32_t flood = 50'000;
  Bytes users;
  for (std::uint32_t session = 100; session < 100 + flood; ++session) {
    const Bytes one = frame(user_state_type, user(session, "u" + std::to_string(session)).SerializeAsString());
    users.insert(users.end(), one.begin(), one.end());
  }
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await skip_version_and_authenticate(*client);
    co_await client->send(user(1, "ann"));
    co_await client->send(text(1, "CELL:" + huge));
    co_await client->send(text(1, "chat " + huge));
    co_await client->send(user(2, std::string(5 << 20, 'n')));
    co_await client->send_raw(std::move(users));
    // Closing while the bridge still reads would reset the connection and drop the flood's tail
    // (seen under ASan, which reads slowly): close once the bridge has logged a last message.
    co_await client->send(text(1, "all sent"));
    asio::steady_timer pause(client->stream.get_executor());
    for (int tries = 0; tries < 1200 && !log->contains("msg=\"all sent\""); ++tries) {
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await client->close();
  });
  auto session = start_session();
  EXPECT_EQ(session_end(session, 120s), "");
  await_result(script, 120s);

  const std::string cell(state::max_cell_bytes, 'c');
  EXPECT_EQ(shared.roster->cells(), (std::map<std::string, std::string>{{"ann", cell}}));
  EXPECT_EQ(shared.roster->speaker(1).cell, state::cell_key(cell));
  const auto names = shared.roster->names();
  EXPECT_EQ(names.size(), state::max_users);
  EXPECT_EQ(names.at(2), std::string(state::max_name_bytes, 'n'));

  const std::string all = log->text();
  EXPECT_LT(all.size(), 200'000u);
  EXPECT_TRUE(log->contains("[mumble-client] text: actor=1 msg=\"chat " + std::string(251, 'c') + "…\""));
  EXPECT_TRUE(log->contains("[mumble-client] user: session=2 name=\"" + std::string(256, 'n') + "…\" channel=0"));
  // Every UserState is either a line or counted in a summary; about a hundred lines per 10 s.
  std::size_t user_lines = 0;
  std::uint64_t not_logged = 0;
  const std::regex summary(R"(^\[mumble-client\] flood: (\d+) "user" lines not logged$)");
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[mumble-client] user: session=")) ++user_lines;
    if (std::smatch match; std::regex_match(line, match, summary)) not_logged += std::stoull(match[1]);
  }
  EXPECT_EQ(user_lines + not_logged, flood + 2);
  EXPECT_GE(user_lines, 100u);
  EXPECT_LT(user_lines, 1000u);
}

// A server that changes its grid with every ServerSync gets a hundred "voice by place" lines per
// 10 s, and the count of the others, like any other flood.
TEST_F(HostileServerTest, AGridThatChangesWithEveryServerSyncIsLoggedThroughTheFloodGate) {
  constexpr int syncs = 5'000;
  Bytes flood;
  for (int i = 0; i < syncs; ++i) {
    MumbleProto::ServerSync sync;
    sync.set_session(3);
    sync.set_welcome_text(i % 2 == 0 ? "vorna-grid:4000" : "vorna-grid:5000");
    const Bytes one = frame(5, sync.SerializeAsString());
    flood.insert(flood.end(), one.begin(), one.end());
  }
  auto script = run_script([&]() -> asio::awaitable<void> {
    auto client = co_await server->accept();
    co_await skip_version_and_authenticate(*client);
    co_await client->send_raw(std::move(flood));
    co_await client->send(text(1, "all sent"));
    asio::steady_timer pause(client->stream.get_executor());
    for (int tries = 0; tries < 600 && !log->contains("msg=\"all sent\""); ++tries) {
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await client->close();
  });
  auto session = start_session();
  EXPECT_EQ(session_end(session, 60s), "");
  await_result(script, 60s);

  std::size_t routing_lines = 0;
  std::uint64_t not_logged = 0;
  const std::regex summary(R"(^\[mumble-client\] flood: (\d+) "routing" lines not logged$)");
  std::istringstream lines(log->text());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[mumble-client] voice by place: the server's grid is")) ++routing_lines;
    if (std::smatch match; std::regex_match(line, match, summary)) not_logged += std::stoull(match[1]);
  }
  EXPECT_EQ(routing_lines + not_logged, static_cast<std::uint64_t>(syncs));
  EXPECT_LE(routing_lines, 200u);
}

}  // namespace
}  // namespace vorna::mumble_client
