#include "audio/send/encoder_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/thread_name.h"
#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::audio {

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

// Hands frames to the sink, and says once per stall that the network isn't taking them.
class FramePutter {
 public:
  explicit FramePutter(const FrameSink& sink) : sink_(sink) {}
  ~FramePutter() { report_resumed(); }

  // False once nobody takes frames any more.
  bool put(const EncodedVoice& frame) {
    switch (sink_(frame)) {
      case FrameTaken::sent: report_resumed(); return true;
      case FrameTaken::closed: return false;
      case FrameTaken::dropped: break;
    }
    if (dropped_++ == 0) logging::get(logging::Target::voice).warn(logging::texts::encoded_queue_stalled);
    return true;
  }

 private:
  void report_resumed() {
    if (dropped_ == 0) return;
    logging::get(logging::Target::voice).info(logging::texts::encoded_queue_dropped, dropped_);
    dropped_ = 0;
  }

  const FrameSink& sink_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

void run_encoder(CaptureQueue& capture, const FrameSink& sink, std::shared_ptr<const VoiceBitrate> bitrate) {
  auto& log = logging::get(logging::Target::voice);
  // Whatever ends the encoder, the capture callback must from then on find the queue closed.
  struct CloseCapture {
    CaptureQueue& capture;
    ~CloseCapture() { capture.close(); }
  } close_capture{capture};

  std::optional<OpusEncoderHandle> encoder;
  try {
    encoder.emplace();
  } catch (const std::exception& error) {
    log.error(logging::texts::encoder_init_failed, error.what());
    return;
  }

  FrameAssembler assembler;
  FramePutter putter(sink);
  std::array<std::int16_t, opus_frame_samples> frame{};
  std::array<std::uint8_t, opus_max_packet_bytes> packet{};
  EncodedVoice encoded;  // reused: its room stays from one frame to the next
  encoded.bytes.reserve(opus_max_packet_bytes);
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
        encoded.bytes.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes));
        encoded.terminator = last;
        if (!putter.put(encoded)) return;  // nobody takes frames any more
      }
    }
  }
}

EncoderThread::EncoderThread(std::shared_ptr<CaptureQueue> capture, FrameSink sink, std::function<void()> on_end,
                             std::shared_ptr<const VoiceBitrate> bitrate)
    : capture_(capture),
      thread_([capture = std::move(capture), sink = std::move(sink), on_end = std::move(on_end),
               bitrate = std::move(bitrate)] {
        base::name_this_thread("vorna-encoder");
        run_encoder(*capture, sink, bitrate);
        if (on_end) on_end();
      }) {}

EncoderThread::~EncoderThread() {
  capture_->close();
  thread_.join();
}

boost::asio::awaitable<void> encoder_task(std::shared_ptr<CaptureQueue> capture, FrameSink sink,
                                          std::shared_ptr<const VoiceBitrate> bitrate) {
  namespace asio = boost::asio;
  // The thread says it ended through a channel, the one thing here another thread may touch.
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ended = std::make_shared<Ended>(co_await asio::this_coro::executor, 1);
  EncoderThread thread(std::move(capture), std::move(sink),
                       [ended] { ended->try_send(boost::system::error_code{}); }, std::move(bitrate));
  // Completes when the encoder ends, or aborted when the connection's tasks are cancelled;
  // either way the thread is joined on the way out.
  co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vorna::audio
