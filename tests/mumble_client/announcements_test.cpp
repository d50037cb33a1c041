// Reading other bridges' announcements and deciding when ours go out.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mumble_client/announcements.h"

namespace vorna::mumble_client {
namespace {

// Flattens the variant to a string so that a table row can state kind and value together.
// std::to_string prints a float with six decimals, hence "range 2100.000000" in the tables below.
std::string describe(const TextMessageKind& kind) {
  if (std::holds_alternative<ChatText>(kind)) return "chat";
  if (std::holds_alternative<UnusableAnnouncement>(kind)) return "ignored";
  if (const auto* range = std::get_if<RangeAnnouncement>(&kind)) return "range " + std::to_string(range->range);
  if (const auto* square = std::get_if<SquareAnnouncement>(&kind)) {
    return "square " + std::to_string(square->square.x) + "," + std::to_string(square->square.y);
  }
  // The last alternative is taken without a test; std::get throws if the variant holds anything
  // else.
  return "cell '" + std::get<CellAnnouncement>(kind).cell + "'";
}

// The prefix decides first: it must start at the first byte and match in case, else the text is
// chat. Once it matches, a bad value gives "ignored" and never falls back to chat. Blanks around
// the value are trimmed, but not those next to the comma of a square. A range above 10000 is
// lowered to it (25000 gives 10000), whereas zero, negative, non-finite and float-overflowing ones
// such as 1e39 are refused. Square coordinates must fit a signed 32-bit integer, so 2147483647
// passes and 2147483648 does not.
TEST(ClassifyTextMessage, ReadsAnnouncementsAndLeavesEverythingElseAsChat) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"SDR:2100", "range 2100.000000"},
      {"SDR:  350.5 \t", "range 350.500000"},
      {"SDR:1e3", "range 1000.000000"},
      {"SDR:+7.", "range 7.000000"},
      {"SDR:.25", "range 0.250000"},
      {"SDR:25000", "range 10000.000000"},
      {"SDR:0", "ignored"},
      {"SDR:-3", "ignored"},
      {"SDR:inf", "ignored"},
      {"SDR:nan", "ignored"},
      {"SDR:1e39", "ignored"},
      {"SDR:", "ignored"},
      {"SDR:12abc", "ignored"},
      {"SDR:0x10", "ignored"},
      {"SDR:+-5", "ignored"},
      {"CELL:cave", "cell 'cave'"},
      {"CELL:  dark woods \n", "cell 'dark woods'"},
      {"CELL:   ", "ignored"},
      {"CELL:", "ignored"},
      {"SQUARE:3,-4", "square 3,-4"},
      {"SQUARE: 0,0 \n", "square 0,0"},
      {"SQUARE:-2147483648,2147483647", "square -2147483648,2147483647"},
      {"SQUARE:2147483648,0", "ignored"},
      {"SQUARE:1.5,2", "ignored"},
      {"SQUARE:1,2,3", "ignored"},
      {"SQUARE:1,", "ignored"},
      {"SQUARE:,1", "ignored"},
      {"SQUARE:1 , 2", "ignored"},
      {"SQUARE:", "ignored"},
      {"square:1,2", "chat"},
      {"sdr:2100", "chat"},
      {" SDR:2100", "chat"},
      {"cell:cave", "chat"},
      {"hello", "chat"},
      {"", "chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(classify_text_message(c.text)), c.expected) << c.text;
}

// A peer's cell is kept to state::max_cell_bytes, cut between two characters after the trim,
// and made valid UTF-8 first.
TEST(ClassifyTextMessage, CellsAreMadeValidAndCutToTheLimit) {
  // In the first case the blanks don't count towards the limit. In the third, é takes two bytes
  // and would end at max + 1, so it is dropped whole and max - 1 bytes remain.
  const std::size_t max = state::max_cell_bytes;
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"CELL: " + std::string(max, 'c') + " ", std::string(max, 'c')},
      {"CELL:" + std::string(5 << 20, 'c'), std::string(max, 'c')},
      {"CELL:" + std::string(max - 1, 'c') + "\xC3\xA9", std::string(max - 1, 'c')},
      {"CELL:s\xFF", "s\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(classify_text_message(c.text)), "cell '" + c.cell + "'");
}

// The fraction is cut off, not rounded: 2100.9 gives 2100. Negatives and NaN become 0. 4294967040
// is the largest float below 2^32 and converts exactly; from 2^32 on the result stays at
// 4294967295, as a plain cast of such a value would be undefined behaviour.
TEST(RangeForAnnouncement, TruncatesAndSaturates) {
  const struct {
    float range;
    std::uint32_t expected;
  } cases[] = {
      {2100.0f, 2100},        {2100.9f, 2100}, {0.7f, 0},          {-5.0f, 0},
      {std::nanf(""), 0},     {4294967040.0f, 4294967040u},        {4294967296.0f, 4294967295u},
      {std::numeric_limits<float>::infinity(), 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(range_for_announcement(c.range), c.expected) << c.range;
}

// Feeds one value per tick and returns what went out at each, repeats marked "again".
template <class Schedule, class Value>
std::vector<std::string> ticks(const std::vector<Value>& values) {
  Schedule schedule;
  std::vector<std::string> sent;
  for (const auto& value : values) {
    const auto text = schedule.on_tick(value);
    // changed() is asked after on_tick and only when something was sent, so it tells whether that
    // text was news or a repeat. A silent tick is shown as "-".
    sent.push_back(!text ? "-" : schedule.changed() ? *text : *text + " again");
  }
  return sent;
}

// With a steady value, ticks 1, 5 and 9 send and the three between them are silent.
TEST(RangeAnnounceSchedule, SendsAtOnceRepeatsEveryFourthTickAndSendsChangesAtTheNext) {
  EXPECT_EQ(ticks<RangeAnnounceSchedule>(std::vector<float>{2100, 2100, 2100, 2100, 2100, 2100, 2100, 2100, 2100}),
            (std::vector<std::string>{"SDR:2100", "-", "-", "-", "SDR:2100 again", "-", "-", "-", "SDR:2100 again"}));
  // A step below 0.5 waits for the repetition; one of 0.5 or more goes at the next tick.
  EXPECT_EQ(ticks<RangeAnnounceSchedule>(std::vector<float>{2100, 2100.3f, 2100.3f, 2100.3f, 2100.3f, 2101}),
            (std::vector<std::string>{"SDR:2100", "-", "-", "-", "SDR:2100 again", "SDR:2101"}));
}

TEST(CellAnnounceSchedule, SendsAtOnceRepeatsEveryFourthTickAndSendsANewCellAtTheNext) {
  // The new cell at tick 3 restarts the count: its repeat comes at tick 7, and nothing is sent at
  // tick 5, where the first cell's repeat would have been due.
  EXPECT_EQ(ticks<CellAnnounceSchedule>(
                std::vector<std::string>{"unknown", "unknown", "cave", "cave", "cave", "cave", "cave"}),
            (std::vector<std::string>{"CELL:unknown", "-", "CELL:cave", "-", "-", "-", "CELL:cave again"}));
}

// News goes to the whole tree; a repeat too, unless a list of sessions is given (voice by place).
TEST(AnnouncementMessage, NewsGoesToEveryoneAndRepeatsToTheListWhenThereIsOne) {
  using Sessions = std::optional<std::vector<std::uint32_t>>;
  // An absent list and an empty one differ: without a list a repeat goes to the tree, with an
  // empty list there is nobody to tell and no message is made. News ignores the list, so its
  // session field stays empty and the tree is set.
  const struct {
    bool news;
    Sessions repeat_to;
    std::optional<std::vector<std::uint32_t>> sessions;  // none: no message at all
    bool tree;
  } cases[] = {
      {true, std::nullopt, std::vector<std::uint32_t>{}, true},
      {true, std::vector<std::uint32_t>{4, 7}, std::vector<std::uint32_t>{}, true},
      {false, std::nullopt, std::vector<std::uint32_t>{}, true},
      {false, std::vector<std::uint32_t>{4, 7}, std::vector<std::uint32_t>{4, 7}, false},
      {false, std::vector<std::uint32_t>{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto message = announcement_message("CELL:cave", c.news, c.repeat_to);
    // Stopping here on a mismatch keeps the later dereference of c.sessions valid, since past the
    // next line both hold a value.
    ASSERT_EQ(message.has_value(), c.sessions.has_value());
    if (!message) continue;
    const auto& text = std::get<MumbleProto::TextMessage>(message->as_variant());
    EXPECT_EQ(text.message(), "CELL:cave");
    EXPECT_EQ(std::vector<std::uint32_t>(text.session().begin(), text.session().end()), *c.sessions);
    EXPECT_EQ(text.tree_id_size(), c.tree ? 1 : 0);
  }
}

}  // namespace
}  // namespace vorna::mumble_client
