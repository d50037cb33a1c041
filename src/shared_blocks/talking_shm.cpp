#include "shared_blocks/talking_shm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorna::shared_blocks {

namespace {

// The texts the launcher knows from the Windows build; the POSIX layer reports its
// shm_open/ftruncate and mmap failures under the same two names.
std::runtime_error describe(const SharedMemoryError& error) {
  if (error.step() == SharedMemoryError::Step::map) return std::runtime_error("MapViewOfFile returned null");
  return std::runtime_error("CreateFileMapping: " + error.system_text());
}

}  // namespace

std::unique_ptr<TalkingShm> TalkingShm::create(const std::string& object_name) {
  std::optional<SharedMemory> mapping;
  std::string refusal;
  try {
    mapping = SharedMemory::create_or_open(object_name, sizeof(TalkingBlock));
  } catch (const SharedMemoryError& error) {
    throw describe(error);
  } catch (const SharedMemoryRefused& refused) {
    refusal = refused.what();
  }
  return std::unique_ptr<TalkingShm>(new TalkingShm(object_name, std::move(mapping), std::move(refusal)));
}

TalkingShm::TalkingShm(std::string object_name, std::optional<SharedMemory> mapping, std::string refusal)
    : object_name_(std::move(object_name)), refusal_(std::move(refusal)), mapping_(std::move(mapping)) {
  // An object that existed already may hold anything; the overlay must see an empty list.
  if (mapping_) std::memcpy(mapping_->data(), &block_, sizeof block_);
}

void TalkingShm::write(std::uint32_t count, const Slots& formids, std::uint64_t updated_ms) {
  std::lock_guard block_lock(block_mutex_);
  const auto valid = std::min<std::size_t>(count, TalkingBlock::slot_count);
  block_.magic = TalkingBlock::magic_value;
  block_.version = TalkingBlock::version_value;
  block_.count = static_cast<std::uint32_t>(valid);
  std::fill(block_.formids.begin(), block_.formids.end(), 0u);
  std::copy_n(formids.begin(), valid, block_.formids.begin());
  block_.updated_ms = updated_ms;

  std::lock_guard mapping_lock(mapping_mutex_);
  if (mapping_) std::memcpy(mapping_->data(), &block_, sizeof block_);
}

TalkingBlock TalkingShm::local_copy() const {
  std::lock_guard block_lock(block_mutex_);
  return block_;
}

}  // namespace vorna::shared_blocks
