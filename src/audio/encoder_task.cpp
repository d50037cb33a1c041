/*
 * Turns captured chunks of varying size and rate into Opus packets of one fixed frame length. The
 * coroutine receives a chunk, lets the assembler bring it to the Opus rate and buffer it, then
 * encodes and sends frame by frame. A chunk that ends a burst carries no audio into this path; it
 * flushes the remainder as a final packet marked last.
 */
#include "audio/encoder_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::audio {

std::shared_ptr<EncodedQueue> make_encoded_queue(const boost::asio::any_io_executor& executor) {
  return std::make_shared<EncodedQueue>(executor, encoded_queue_capacity);
}

FrameAssembler::FrameAssembler() { accumulator_.reserve(1920); }

void FrameAssembler::accept(const CaptureChunk& chunk) {
  if (chunk.sample_rate == opus_rate) {
    const auto samples = chunk.samples.view();
    accumulator_.insert(accumulator_.end(), samples.begin(), samples.end());
    return;
  }
  // The converter is kept between chunks of one rate, since it carries samples over from one push
  // to the next.
  if (!resampler_ || resampler_->input_rate() != chunk.sample_rate) {
    // A new rate means a new device: whatever the old converter still held is discarded.
    resampler_.reset();
    try {
      resampler_.emplace(chunk.sample_rate);
    } catch (const std::exception& error) {
      logging::get(logging::Target::voice).warn(logging::texts::no_resampler, chunk.sample_rate, error.what());
      // This chunk is dropped; with the converter still empty, the next chunk at this rate tries
      // again.
      return;
    }
  }
  resampler_->push(chunk.samples.view(), accumulator_);
}

bool FrameAssembler::next_frame(std::array<std::int16_t, opus_frame_samples>& frame) {
  if (accumulator_.size() < opus_frame_samples) return false;
  std::copy_n(accumulator_.begin(), opus_frame_samples, frame.begin());
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + opus_frame_samples);
  return true;
}

// Pads the remainder with silence: 100 samples short means 100 zeros, and an empty accumulator
// gives a wholly silent frame. Nothing carries over into the next burst.
void FrameAssembler::finish_burst(std::array<std::int16_t, opus_frame_samples>& frame) {
  const std::size_t kept = std::min(accumulator_.size(), opus_frame_samples);
  std::copy_n(accumulator_.begin(), kept, frame.begin());
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(kept), frame.end(), std::int16_t{0});
  accumulator_.clear();
  resampler_.reset();
}

boost::asio::awaitable<void> encoder_task(std::shared_ptr<CaptureQueue> capture, std::shared_ptr<EncodedQueue> encoded) {
  auto& log = logging::get(logging::Target::voice);
  // Whatever ends the task, the capture callback must from then on find the queue closed
  // and the voice send task must see no more frames coming.
  struct CloseBoth {
    CaptureQueue& capture;
    EncodedQueue& encoded;
    ~CloseBoth() {
      capture.close();
      encoded.close();
    }
  } close_both{*capture, *encoded};

  std::optional<OpusEncoderHandle> encoder;
  try {
    encoder.emplace();
  } catch (const std::exception& error) {
    log.error(logging::texts::encoder_init_failed, error.what());
    co_return;
  }

  FrameAssembler assembler;
  std::array<std::int16_t, opus_frame_samples> frame{};
  std::array<std::uint8_t, opus_max_packet_bytes> packet{};
  // Channel errors arrive as values instead of exceptions, so a closed queue ends the task by a
  // plain return.
  const auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  for (;;) {
    auto [receive_error, chunk] = co_await capture->async_receive(use_tuple);
    if (receive_error) co_return;  // every producer gone
    const bool burst_end = chunk.burst_end;
    if (!burst_end) assembler.accept(chunk);
    chunk = CaptureChunk();  // the sample array goes back to the pool now

    bool last = false;
    // A chunk that brings the accumulator to 2.5 frames sends two packets and keeps half a frame;
    // a burst end runs this loop exactly once.
    while (!last) {
      if (burst_end) {
        assembler.finish_burst(frame);
        last = true;
      } else if (!assembler.next_frame(frame)) {
        break;
      }
      std::size_t bytes = 0;
      try {
        bytes = encoder->encode(frame, packet);
      } catch (const std::exception& error) {
        log.warn(logging::texts::encode_failed, error.what());
        // The frame has already left the assembler, so it is skipped, not retried.
        continue;
      }
      // The packet buffer is reused for the next frame, so the bytes written are copied out.
      auto encoded_frame = std::make_shared<const EncodedVoice>(
          EncodedVoice{std::vector<std::uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes)), last});
      auto [send_error] = co_await encoded->async_send(boost::system::error_code{}, std::move(encoded_frame), use_tuple);
      if (send_error) co_return;  // the consumer is gone
    }
  }
}

}  // namespace vorna::audio
