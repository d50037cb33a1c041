#pragma once
// Feeds a local Mumble client through Mumble Link. The writer keeps a local copy of the whole
// block and, while it owns the shared block, copies all of it there on every update. It never
// creates the block (Mumble does), never takes over a block another program keeps writing, and
// zeroes the block when it lets go, which makes Mumble drop positional audio. A block that
// is there but isn't ours to use (POSIX: another user's, open to others, too small; see
// shared_memory.h) is left alone like a missing one, and the writer tells its owner why.
//
// Not thread-safe: the bridge calls it under its mumble_link lock. Nothing here logs; the
// refusal report is the owner's to log.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared_blocks/link_layout.h"
#include "shared_blocks/object_names.h"
#include "shared_blocks/shared_memory.h"

namespace vorna::shared_blocks {

class MumbleLinkWriter {
 public:
  enum class Attachment {
    detached_closed,   // no block, or deactivated
    attached_waiting,  // the block exists but another program may be writing it
    attached_active,   // we own the block and publish into it
  };

  // Attachment is re-checked on every update whose tick is a multiple of this.
  static constexpr std::uint32_t recheck_period = 100;

  // Told why a block was left alone: once when it is first refused, and again only after the
  // reason changed (the block went away, was attached, or is refused for something else), so
  // the re-check on every hundredth update doesn't repeat itself.
  using RefusalReport = std::function<void(const std::string& refusal)>;

  // Tests pass their own block name so that they never touch a real Mumble client's block.
  explicit MumbleLinkWriter(std::string block_name = mumble_link_object_name());
  MumbleLinkWriter(const MumbleLinkWriter&) = delete;
  MumbleLinkWriter& operator=(const MumbleLinkWriter&) = delete;
  // Deactivates: a block we own is left zeroed.
  ~MumbleLinkWriter();

  // Set before open.
  void on_refusal(RefusalReport report) { report_ = std::move(report); }

  // Resets the local copy (version 2, tick 0, the two texts, vectors at rest) and attaches when
  // the block exists: active if its version is 0, waiting otherwise. Never fails, never creates.
  void open(std::string_view application_name, std::string_view description);

  // Local copy only; at most 256 bytes are kept.
  void set_context(std::span<const std::uint8_t> bytes);
  // Local copy only; cut to 255 code units, never inside a surrogate pair.
  void set_identity(std::string_view utf8);

  // Advances the tick (wrapping), stores the vectors, re-checks attachment when the new tick is
  // a multiple of recheck_period, and publishes the whole local copy while active.
  void update(const LinkVectors& avatar, const LinkVectors& camera);

  // Zeroes the shared block when active; always ends detached-closed. The tick keeps counting.
  void deactivate() noexcept;

  Attachment attachment() const noexcept { return attachment_; }
  const PlatformLinkedMem& local_block() const noexcept { return local_; }
  const std::string& block_name() const noexcept { return block_name_; }

 private:
  void try_attach();
  void recheck_attachment();
  std::uint32_t shared_field(std::size_t offset) const noexcept;

  std::string block_name_;
  PlatformLinkedMem local_{};
  std::optional<SharedMemory> shared_;
  Attachment attachment_ = Attachment::detached_closed;
  std::uint32_t remembered_tick_ = 0;  // the other writer's tick, while waiting
  RefusalReport report_;
  std::string last_refusal_;  // what the last look found wrong; empty: nothing or a usable block
};

}  // namespace vorna::shared_blocks
