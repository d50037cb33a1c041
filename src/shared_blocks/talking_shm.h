#pragma once
// The talking overlay block: an 88-byte named shared-memory block an in-game overlay reads to
// show who is talking. TalkingShm keeps a local copy of the block and copies all of it into the
// shared view on every write; the overlay reads without synchronisation and tells a fresh list
// from a stale one by updated_ms.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared_blocks/object_names.h"
#include "shared_blocks/shared_memory.h"

namespace vorna::shared_blocks {

// The block exactly as the overlay reads it: little-endian, 88 bytes, no padding of our own.
struct TalkingBlock {
  static constexpr std::uint32_t magic_value = 0xDEADBEEF;
  static constexpr std::uint32_t version_value = 1;
  static constexpr std::size_t slot_count = 16;

  std::uint32_t magic = magic_value;
  std::uint32_t version = version_value;
  std::uint32_t count = 0;                              // valid entries in formids, 0 ... 16
  std::array<std::uint32_t, slot_count> formids{};      // entries at and after count are 0
  std::uint32_t reserved = 0;                           // keeps updated_ms 8-byte aligned; always 0
  std::uint64_t updated_ms = 0;                         // bridge uptime at the write
};

static_assert(std::endian::native == std::endian::little, "the overlay reads a little-endian block");
static_assert(sizeof(TalkingBlock) == 88);
static_assert(offsetof(TalkingBlock, magic) == 0);
static_assert(offsetof(TalkingBlock, version) == 4);
static_assert(offsetof(TalkingBlock, count) == 8);
static_assert(offsetof(TalkingBlock, formids) == 12);
static_assert(offsetof(TalkingBlock, reserved) == 76);
static_assert(offsetof(TalkingBlock, updated_ms) == 80);

class TalkingShm {
 public:
  using Slots = std::array<std::uint32_t, TalkingBlock::slot_count>;

  // Creates the named block, or opens it when another process of this user created it first,
  // and writes an empty list into it (magic, version 1, count 0, all slots 0, updated_ms 0).
  // Throws std::runtime_error "CreateFileMapping: <system text>" when the block can't be
  // created or opened and "MapViewOfFile returned null" when it can't be mapped. A name held by
  // something that isn't ours to use (SharedMemoryRefused: another user's block, say) costs
  // the overlay only: the TalkingShm then has no block, writes keep the local copy, and
  // refusal() says why. Tests pass their own name so that they never touch the block of a
  // bridge running for the same user.
  static std::unique_ptr<TalkingShm> create(const std::string& object_name = overlay_object_name());

  TalkingShm(const TalkingShm&) = delete;
  TalkingShm& operator=(const TalkingShm&) = delete;

  // Publishes a new list. A count above 16 is taken as 16; slots at and after count are written
  // as 0 whatever the caller passed, so the overlay never sees leftovers of a longer list.
  void write(std::uint32_t count, const Slots& formids, std::uint64_t updated_ms);

  TalkingBlock local_copy() const;
  const std::string& object_name() const noexcept { return object_name_; }
  // Why there is no block; empty while there is one.
  const std::string& refusal() const noexcept { return refusal_; }

  // Destruction unmaps and closes without clearing: an overlay that still has the block open
  // keeps showing the last list.
  ~TalkingShm() = default;

 private:
  TalkingShm(std::string object_name, std::optional<SharedMemory> mapping, std::string refusal);

  const std::string object_name_;
  const std::string refusal_;
  // Lock order: block_mutex_ before mapping_mutex_, never the other way round.
  mutable std::mutex block_mutex_;
  TalkingBlock block_;
  std::mutex mapping_mutex_;
  std::optional<SharedMemory> mapping_;
};

}  // namespace vorna::shared_blocks
