/*
 * Keeps a private copy of the Mumble Link block and copies it whole into shared memory on update,
 * but only while this writer holds the block. The setters change just the private copy, so their
 * values reach Mumble with a later update. Attachment is closed, waiting or active: a block whose
 * version is nonzero is left alone until its tick stops moving. shared_ must be set in both
 * attached states, since it is dereferenced there without a check.
 */
#include "shared_blocks/mumble_link_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "shared_blocks/link_text.h"

namespace vorna::shared_blocks {

namespace {

constexpr std::uint32_t link_version = 2;

}  // namespace

MumbleLinkWriter::MumbleLinkWriter(std::string block_name) : block_name_(std::move(block_name)) {}

MumbleLinkWriter::~MumbleLinkWriter() { deactivate(); }

void MumbleLinkWriter::open(std::string_view application_name, std::string_view description) {
  // Clears context, identity and tick as well, so those two must be set after open, not before.
  local_ = PlatformLinkedMem{};
  local_.version = link_version;
  const LinkVectors at_rest;
  local_.avatar_position = local_.camera_position = at_rest.position;
  local_.avatar_front = local_.camera_front = at_rest.front;
  local_.avatar_top = local_.camera_top = at_rest.top;
  write_link_text(local_.name, application_name);
  write_link_text(local_.description, description);
  // An existing attachment is kept; the new texts then go out with the next update that copies the
  // block.
  if (attachment_ == Attachment::detached_closed) try_attach();
}

void MumbleLinkWriter::set_context(std::span<const std::uint8_t> bytes) {
  const auto kept = std::min(bytes.size(), local_.context.size());
  // Zeroes the rest so that no bytes of a longer, earlier context remain.
  std::fill(std::copy_n(bytes.begin(), kept, local_.context.begin()), local_.context.end(), std::uint8_t{0});
  local_.context_len = static_cast<std::uint32_t>(kept);
}

void MumbleLinkWriter::set_identity(std::string_view utf8) { write_link_text(local_.identity, utf8); }

void MumbleLinkWriter::update(const LinkVectors& avatar, const LinkVectors& camera) {
  ++local_.tick;  // unsigned: wraps at 2^32 as Mumble expects
  local_.avatar_position = avatar.position;
  local_.avatar_front = avatar.front;
  local_.avatar_top = avatar.top;
  local_.camera_position = camera.position;
  local_.camera_front = camera.front;
  local_.camera_top = camera.top;
  // Comes before the copy, so a block won in this check is filled by this same update.
  if (local_.tick % recheck_period == 0) recheck_attachment();
  if (attachment_ == Attachment::attached_active) std::memcpy(shared_->data(), &local_, sizeof local_);
}

void MumbleLinkWriter::deactivate() noexcept {
  // Only a block we were filling is zeroed; one still waited for holds another program's data. The
  // zero version also marks it as free to try_attach.
  if (attachment_ == Attachment::attached_active) std::memset(shared_->data(), 0, sizeof local_);
  shared_.reset();
  attachment_ = Attachment::detached_closed;
}

void MumbleLinkWriter::try_attach() {
  ExistingBlock found = SharedMemory::open_existing(block_name_, sizeof local_);
  shared_ = std::move(found.view);
  // The same refusal on repeated attempts is reported once; a different one, or an empty one in
  // between, lets it be reported again.
  if (found.refusal != last_refusal_) {
    last_refusal_ = std::move(found.refusal);
    if (!last_refusal_.empty() && report_) report_(last_refusal_);
  }
  if (!shared_) {
    attachment_ = Attachment::detached_closed;
  } else if (shared_field(offsetof(PlatformLinkedMem, version)) == 0) {
    attachment_ = Attachment::attached_active;
  } else {
    attachment_ = Attachment::attached_waiting;
    remembered_tick_ = shared_field(offsetof(PlatformLinkedMem, tick));
  }
}

// Moves the attachment one step forward, called from update every recheck_period ticks.
void MumbleLinkWriter::recheck_attachment() {
  switch (attachment_) {
    case Attachment::detached_closed:
      try_attach();
      break;
    case Attachment::attached_waiting: {
      if (shared_field(offsetof(PlatformLinkedMem, version)) == 0) {
        attachment_ = Attachment::attached_active;
        break;
      }
      // A tick that moved since the last look means another program is still feeding Mumble.
      const auto tick = shared_field(offsetof(PlatformLinkedMem, tick));
      // With 500 remembered, reading 512 stores 512 and keeps waiting; reading 512 again at the
      // next check takes the block over.
      if (tick == remembered_tick_) {
        attachment_ = Attachment::attached_active;
      } else {
        remembered_tick_ = tick;
      }
      break;
    }
    case Attachment::attached_active:
      break;
  }
}

std::uint32_t MumbleLinkWriter::shared_field(std::size_t offset) const noexcept {
  // Another process may be writing the block; a byte copy reads it without assuming anything
  // about objects living there.
  std::uint32_t value = 0;
  std::memcpy(&value, shared_->data() + offset, sizeof value);
  return value;
}

}  // namespace vorna::shared_blocks
