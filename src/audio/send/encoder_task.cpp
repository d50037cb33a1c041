#include "audio/send/encoder_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/thread_name.h"
#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::audio {

std::shared_ptr<EncodedQueue> make_encoded_queue(const boost::asio::any_io_executor& executor) {
  return std::make_shared<EncodedQueue>(executor, encoded_queue_capacity);
}

FrameAssembler::FrameAssembler() { accumulator_.reserve(1920); }

void FrameAssembler::accept(const CaptureChunk& chunk) {
  if (chunk.sample_rate == opus_rate) {
    const auto samples = chunk.samples();
    accumulator_.insert(accumulator_.end(), samples.begin(), samples.end());
    return;
  }
  if (!resampler_ || resampler_->input_rate() != chunk.sample_rate) {
    // A new rate means a new device: whatever the old converter still held is discarded.
    resampler_.reset();
    try {
      resampler_.emplace(chunk.sample_rate);
    } catch (const std::exception& error) {
      logging::get(logging::Target::voice).warn(logging::texts::no_resampler, chunk.sample_rate, error.what());
      return;
    }
  }
  resampler_->push(chunk.samples(), accumulator_);
}

bool FrameAssembler::next_frame(std::array<std::int16_t, opus_frame_samples>& frame) {
  if (accumulator_.size() < opus_frame_samples) return false;
  std::copy_n(accumulator_.begin(), opus_frame_samples, frame.begin());
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + opus_frame_samples);
  return true;
}

std::size_t FrameAssembler::samples_to_next_frame() const {
  // Only without a converter does a device sample make exactly one frame sample; with one,
  // its block size and delay decide, and every chunk is looked at.
  if (resampler_ || accumulator_.size() >= opus_frame_samples) return 1;
  return opus_frame_samples - accumulator_.size();
}

void FrameAssembler::finish_burst(std::array<std::int16_t, opus_frame_samples>& frame) {
  const std::size_t kept = std::min(accumulator_.size(), opus_frame_samples);
  std::copy_n(accumulator_.begin(), kept, frame.begin());
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(kept), frame.end(), std::int16_t{0});
  accumulator_.clear();
  resampler_.reset();
}

namespace {

// Puts frames into the encoded queue without waiting, and says once per stall that the
// network isn't taking them.
class FramePutter {
 public:
  explicit FramePutter(EncodedQueue& encoded) : encoded_(encoded) {}
  ~FramePutter() { report_resumed(); }

  // False once the consumer is gone.
  bool put(EncodedFrame frame) {
    if (encoded_.try_send(boost::system::error_code{}, std::move(frame))) {
      report_resumed();
      return true;
    }
    if (!encoded_.is_open()) return false;
    if (dropped_++ == 0) logging::get(logging::Target::voice).warn(logging::texts::encoded_queue_stalled);
    return true;
  }

 private:
  void report_resumed() {
    if (dropped_ == 0) return;
    logging::get(logging::Target::voice).info(logging::texts::encoded_queue_dropped, dropped_);
    dropped_ = 0;
  }

  EncodedQueue& encoded_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

void run_encoder(CaptureQueue& capture, EncodedQueue& encoded, std::shared_ptr<const VoiceBitrate> bitrate) {
  auto& log = logging::get(logging::Target::voice);
  // Whatever ends the encoder, the capture callback must from then on find the queue closed
  // and the voice send task must see no more frames coming.
  struct CloseBoth {
    CaptureQueue& capture;
    EncodedQueue& encoded;
    ~CloseBoth() {
      capture.close();
      encoded.close();
    }
  } close_both{capture, encoded};

  std::optional<OpusEncoderHandle> encoder;
  try {
    encoder.emplace();
  } catch (const std::exception& error) {
    log.error(logging::texts::encoder_init_failed, error.what());
    return;
  }

  FrameAssembler assembler;
  FramePutter putter(encoded);
  std::array<std::int16_t, opus_frame_samples> frame{};
  std::array<std::uint8_t, opus_max_packet_bytes> packet{};
  std::int32_t bitrate_in_use = opus_bitrate;

  // Sleeps until the next frame is complete (or a burst ends), then takes every chunk there.
  while (capture.wait_for_samples(assembler.samples_to_next_frame())) {
    for (;;) {
      bool taken = false, burst_end = false;
      // The chunk's place is free again as soon as its samples are in the assembler.
      capture.try_receive([&](const CaptureChunk& chunk) {
        taken = true;
        burst_end = chunk.burst_end;
        if (!burst_end) assembler.accept(chunk);
      });
      if (!taken) break;

      bool last = false;
      while (!last) {
        if (burst_end) {
          assembler.finish_burst(frame);
          last = true;
        } else if (!assembler.next_frame(frame)) {
          break;
        }
        if (const std::int32_t wanted = bitrate ? bitrate->load(std::memory_order_relaxed) : opus_bitrate;
            wanted != bitrate_in_use) {
          encoder->set_bitrate(wanted);
          bitrate_in_use = wanted;
        }
        std::size_t bytes = 0;
        try {
          bytes = encoder->encode(frame, packet);
        } catch (const std::exception& error) {
          log.warn(logging::texts::encode_failed, error.what());
          continue;
        }
        auto encoded_frame = std::make_shared<const EncodedVoice>(EncodedVoice{
            std::vector<std::uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes)), last});
        if (!putter.put(std::move(encoded_frame))) return;  // the consumer is gone
      }
    }
  }
}

EncoderThread::EncoderThread(std::shared_ptr<CaptureQueue> capture, std::shared_ptr<EncodedQueue> encoded,
                             std::function<void()> on_end, std::shared_ptr<const VoiceBitrate> bitrate)
    : capture_(capture),
      thread_([capture = std::move(capture), encoded = std::move(encoded), on_end = std::move(on_end),
               bitrate = std::move(bitrate)] {
        base::name_this_thread("vorna-encoder");
        run_encoder(*capture, *encoded, bitrate);
        if (on_end) on_end();
      }) {}

EncoderThread::~EncoderThread() {
  capture_->close();
  thread_.join();
}

boost::asio::awaitable<void> encoder_task(std::shared_ptr<CaptureQueue> capture, std::shared_ptr<EncodedQueue> encoded,
                                          std::shared_ptr<const VoiceBitrate> bitrate) {
  namespace asio = boost::asio;
  // The thread says it ended through a channel, the one thing here another thread may touch.
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ended = std::make_shared<Ended>(co_await asio::this_coro::executor, 1);
  EncoderThread thread(std::move(capture), std::move(encoded),
                       [ended] { ended->try_send(boost::system::error_code{}); }, std::move(bitrate));
  // Completes when the encoder ends, or aborted when the connection's tasks are cancelled;
  // either way the thread is joined on the way out.
  co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vorna::audio
