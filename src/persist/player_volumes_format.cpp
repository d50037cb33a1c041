#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "persist/player_volumes.h"

namespace vorna::persist {
namespace {

// Far deeper than the form needs (three levels) or any tool writes beside it; a bound, so a
// file of four million "[" costs no more than a small stack of frames.
constexpr std::size_t max_depth = 64;

// How many bytes of a name or key a reason shows.
constexpr std::size_t shown_bytes = 64;

// A name or key as reasons quote it: as a JSON string, cut to its first bytes (never within a
// character; the parser has checked the UTF-8).
std::string in_quotes(std::string_view text) {
  std::size_t end = text.size();
  if (end > shown_bytes) {
    end = shown_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  json::Writer writer;
  writer.string(text.substr(0, end));
  return std::move(writer).text() + (end < text.size() ? "…" : "");
}

float clamped_volume(double volume) { return static_cast<float>(std::clamp(volume, 0.0, 2.0)); }

// Follows the parser's events through the form of the file and fills the volumes as it goes,
// so the text is read once, in one pass, whatever its size. The first thing it can't read
// stops the parse with the reason. Duplicate keys are found by one lookup per key: in the two
// tables themselves (an entry is placed when its key is read, then filled), by a flag for an
// entry's own members, elsewhere in a hash set of the object's keys.
class VolumesReader {
 public:
  using json_t = nlohmann::json;

  explicit VolumesReader(std::size_t text_size) : text_size_(text_size) {}

  bool null() { return value(Kind::other); }
  bool boolean(bool value) {
    boolean_ = value;
    return this->value(Kind::boolean);
  }
  bool number_integer(json_t::number_integer_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(json_t::number_unsigned_t value) { return number(static_cast<double>(value)); }
  bool number_float(json_t::number_float_t value, const json_t::string_t&) { return number(value); }
  bool string(json_t::string_t& value) {
    string_ = &value;
    return this->value(Kind::string);
  }
  bool binary(json_t::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return value(Kind::object); }
  bool start_array(std::size_t) { return value(Kind::array); }
  bool key(json_t::string_t& name);
  bool end_object();
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // 406: a number beyond the double range, which JSON allows and the parser won't hold.
    if (error.id == 406) return fail("a number out of range at byte " + std::to_string(position));
    // A file that ends too soon is told apart: it is what a write cut short leaves.
    if (text_size_ == 0) return fail("empty");
    if (position > text_size_) return fail("not JSON: cut short after " + std::to_string(text_size_) + " bytes");
    return fail("not JSON at byte " + std::to_string(position));
  }

  const std::string& broken_because() const { return broken_because_; }
  SavedVolumes take_volumes() { return std::move(volumes_); }

 private:
  enum class Kind { boolean, number, string, object, array, other };
  // What an open object or array is to us.
  enum class Role { document, players, certificates, player, person, skipped };
  // What the member whose value comes next is to us.
  enum class Member : unsigned { other = 0, players = 1, certificates = 2, volume = 4, muted = 8, name = 16 };

  struct Frame {
    Role role;
    Member next = Member::other;
    std::unordered_set<std::string> keys{};  // members so far that no table or flag keeps
  };

  // The entry being read, placed in its table when its key was read: one at a time, since
  // entries hold no entries.
  struct Entry {
    Role role = Role::player;
    const std::string* key = nullptr;  // the name, or the hash in its kept form
    SavedVolume* volume = nullptr;
    std::string* name = nullptr;  // certificates only
    unsigned members = 0;         // the Member flags given so far
  };

  bool number(double value) {
    number_ = value;
    return this->value(Kind::number);
  }
  bool value(Kind kind);
  bool member_of_entry(Member member, Kind kind);
  bool push(Role role) {
    if (stack_.size() == max_depth) return fail("nested deeper than " + std::to_string(max_depth) + " levels");
    stack_.push_back({role});
    return true;
  }
  // Anything, where the form has nothing to say; only its objects are looked into, for keys
  // given twice.
  bool skip(Kind kind) {
    if (kind == Kind::object || kind == Kind::array) return push(Role::skipped);
    return true;
  }
  bool place_entry(Role role, const std::string& key);
  std::string entry_said() const {
    return (entry_.role == Role::player ? "player " : "certificate ") + in_quotes(*entry_.key);
  }
  bool fail(std::string why) {
    broken_because_ = std::move(why);
    return false;
  }

  std::size_t text_size_;
  std::vector<Frame> stack_;
  Entry entry_;
  bool boolean_ = false;
  double number_ = 0;
  json_t::string_t* string_ = nullptr;
  SavedVolumes volumes_;
  std::string broken_because_;
};

bool VolumesReader::value(Kind kind) {
  if (stack_.empty()) {
    if (kind != Kind::object) return fail("not a JSON object");
    return push(Role::document);
  }
  const Frame& top = stack_.back();
  switch (top.role) {
    case Role::document:
      if (top.next == Member::players || top.next == Member::certificates) {
        const bool players = top.next == Member::players;
        if (kind != Kind::object) return fail(players ? R"("players" is not an object)" : R"("certificates" is not an object)");
        return push(players ? Role::players : Role::certificates);
      }
      return skip(kind);
    case Role::players:
    case Role::certificates:
      if (kind != Kind::object) return fail(entry_said() + " is not an object");
      return push(entry_.role);
    case Role::player:
    case Role::person:
      return member_of_entry(top.next, kind);
    case Role::skipped:
      return skip(kind);
  }
  return skip(kind);
}

bool VolumesReader::member_of_entry(Member member, Kind kind) {
  switch (member) {
    case Member::volume:
      if (kind != Kind::number) return fail(entry_said() + ": volume is not a number");
      entry_.volume->volume = clamped_volume(number_);
      return true;
    case Member::muted:
      if (kind != Kind::boolean) return fail(entry_said() + ": muted is not true or false");
      entry_.volume->muted = boolean_;
      return true;
    case Member::name:
      if (kind != Kind::string) return fail(entry_said() + ": name is not a string");
      *entry_.name = std::move(*string_);
      return true;
    default:
      return skip(kind);
  }
}

bool VolumesReader::place_entry(Role role, const std::string& key) {
  if (role == Role::player) {
    const auto [placed, fresh] = volumes_.by_name.try_emplace(key);
    if (!fresh) return fail("duplicate name " + in_quotes(key));
    entry_ = {role, &placed->first, &placed->second, nullptr, 0};
  } else {
    // Two spellings of one hash ("AB", "ab") are one person twice.
    const auto [placed, fresh] = volumes_.by_certificate.try_emplace(key);
    if (!fresh) return fail("duplicate certificate " + in_quotes(key));
    entry_ = {role, &placed->first, &placed->second.volume, &placed->second.name, 0};
  }
  return true;
}

bool VolumesReader::key(json_t::string_t& name) {
  Frame& top = stack_.back();
  switch (top.role) {
    case Role::players:
      return place_entry(Role::player, name);
    case Role::certificates: {
      const auto hash = normalized_certificate_hash(name);
      if (!hash) {
        return fail("certificate key " + in_quotes(name) + " is not 1 to " +
                    std::to_string(max_certificate_hash_digits) + " hex digits");
      }
      return place_entry(Role::person, *hash);
    }
    case Role::player:
    case Role::person: {
      top.next = name == "volume"                            ? Member::volume
                 : name == "muted"                           ? Member::muted
                 : name == "name" && top.role == Role::person ? Member::name
                                                              : Member::other;
      const auto flag = static_cast<unsigned>(top.next);
      const bool repeated = flag != 0 ? (entry_.members & flag) != 0 : !top.keys.insert(name).second;
      if (repeated) return fail(entry_said() + ": duplicate key " + in_quotes(name));
      entry_.members |= flag;
      return true;
    }
    case Role::document:
      top.next = name == "players" ? Member::players : name == "certificates" ? Member::certificates : Member::other;
      break;
    case Role::skipped:
      break;
  }
  if (!top.keys.insert(name).second) return fail("duplicate key " + in_quotes(name));
  return true;
}

bool VolumesReader::end_object() {
  const Role role = stack_.back().role;
  stack_.pop_back();
  if (role != Role::player && role != Role::person) return true;
  // Every entry names both; a file that left one out was not written by us.
  if ((entry_.members & static_cast<unsigned>(Member::volume)) == 0) return fail(entry_said() + ": no volume");
  if ((entry_.members & static_cast<unsigned>(Member::muted)) == 0) return fail(entry_said() + ": no muted");
  if (role == Role::person && (entry_.members & static_cast<unsigned>(Member::name)) == 0) {
    return fail(entry_said() + ": no name");
  }
  return true;
}

// A volume as written: one no JSON number can hold (NaN) would be written as null and spoil
// the whole file at the next start, so it is written as the default instead.
float writable(float volume) { return std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 2.0f); }

}  // namespace

std::optional<std::string> normalized_certificate_hash(std::string_view hash) {
  if (hash.empty() || hash.size() > max_certificate_hash_digits) return std::nullopt;
  std::string kept(hash);
  for (char& c : kept) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return kept;
}

Parsed<SavedVolumes> parse_player_volumes(std::string_view text) {
  // The SAX interface, not the document parser: with a callback that parser looks through
  // the whole enclosing object after each entry, which made a file of 60 000 names take a
  // minute to read.
  VolumesReader reader(text.size());
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
    return {std::nullopt, reader.broken_because()};
  }
  return {reader.take_volumes(), {}};
}

std::string serialize_player_volumes(const SavedVolumes& volumes) {
  json::Writer writer(json::Writer::Style::pretty);
  writer.begin_object().key("players").begin_object();
  for (const auto& [name, saved] : volumes.by_name) {
    writer.key(name).begin_object().member("volume", writable(saved.volume)).member("muted", saved.muted).end_object();
  }
  writer.end_object();
  if (!volumes.by_certificate.empty()) {
    writer.key("certificates").begin_object();
    for (const auto& [hash, person] : volumes.by_certificate) {
      // The next start would refuse the whole file for a key not in the kept form.
      if (normalized_certificate_hash(hash) != hash) throw json::WriteError("a certificate key that is not a lowercase hex hash");
      writer.key(hash)
          .begin_object()
          .member("name", person.name)
          .member("volume", writable(person.volume.volume))
          .member("muted", person.volume.muted)
          .end_object();
    }
    writer.end_object();
  }
  writer.end_object();
  return std::move(writer).text();
}

}  // namespace vorna::persist
