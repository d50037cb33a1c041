#pragma once
// The encoder side of capture, on a thread of its own so that the capture callback can wake
// it without touching the runtime: it takes chunks from the capture queue, brings them to
// 48 kHz, cuts 480-sample frames and hands each Opus frame to its `FrameSink` on this thread
// (the session sends it on from there), never waiting: a sink with no room (a stalled
// network) drops the frame, logged once per stall with the count when frames flow again. A
// burst-end chunk (the microphone was muted) becomes one last frame flagged as the
// terminator. It ends when every `CaptureSender` is gone and the queue is drained, when the
// sink says nobody takes frames any more, when the capture queue is closed, or at once when
// no encoder can be made; ending closes the capture queue.
//
// The session's entry points: `CaptureSender::make_queue`, then co_spawn(executor,
// encoder_task(sender.queue(), sink), ...): the task owns the thread, completes when the
// thread ends, and when cancelled closes the capture queue and joins it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/send/capture_queue.h"
#include "audio/dsp/opus_codec.h"
#include "audio/send/up_resampler.h"

namespace vorna::audio {

// One encoded 10 ms frame. The terminator marks the last frame of a talk burst (the
// microphone was muted after it).
struct EncodedVoice {
  std::vector<std::uint8_t> bytes;
  bool terminator = false;
};

// What became of a frame handed to the sink.
enum class FrameTaken {
  sent,     // on its way
  dropped,  // no room now: the network is not taking frames
  closed,   // nobody takes frames any more: the encoder ends
};
// Where each encoded frame goes, called on the encoder thread with a frame it may only read
// during the call; it must never wait.
using FrameSink = std::function<FrameTaken(const EncodedVoice&)>;

// The task's sample bookkeeping, apart from the codec and the queues: the 48 kHz
// accumulator and the `UpResampler` that is rebuilt whenever the chunk rate changes.
class FrameAssembler {
 public:
  FrameAssembler();
  // Adds one chunk. A rate the converter can't handle logs "[audio] no resampler {}->48k: {}"
  // and drops the chunk.
  void accept(const CaptureChunk& chunk);
  // Moves the next 480 samples into frame when there are that many.
  bool next_frame(std::array<std::int16_t, opus_frame_samples>& frame);
  // The talk burst ended: what is left (less than a frame) is padded with silence into frame
  // and everything still held, the converter's pending block included, is dropped, so the
  // next burst starts with fresh speech.
  void finish_burst(std::array<std::int16_t, opus_frame_samples>& frame);

  // How many more device samples complete the next frame, as far as it can tell (at least 1).
  std::size_t samples_to_next_frame() const;
  std::size_t buffered() const { return accumulator_.size(); }
  const std::optional<UpResampler>& resampler() const { return resampler_; }

 private:
  std::vector<std::int16_t> accumulator_;
  std::optional<UpResampler> resampler_;
};

// The bit rate the encoder is to use from its next frame on: the session lowers it when the
// server allows less than the usual 32000 bit/s (read before every frame).
using VoiceBitrate = std::atomic<std::int32_t>;

// The encoder's whole life on the calling thread: returns when it ends (see above). Without a
// bitrate to follow it encodes at opus_bitrate.
void run_encoder(CaptureQueue& capture, const FrameSink& sink, std::shared_ptr<const VoiceBitrate> bitrate = nullptr);

// run_encoder on a thread of its own. on_end runs on that thread as the encoder ends.
// Destroying it closes the capture queue, which ends the encoder within one chunk's work,
// and joins the thread.
class EncoderThread {
 public:
  EncoderThread(std::shared_ptr<CaptureQueue> capture, FrameSink sink, std::function<void()> on_end = {},
                std::shared_ptr<const VoiceBitrate> bitrate = nullptr);
  ~EncoderThread();
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

 private:
  std::shared_ptr<CaptureQueue> capture_;
  std::thread thread_;
};

boost::asio::awaitable<void> encoder_task(std::shared_ptr<CaptureQueue> capture, FrameSink sink,
                                          std::shared_ptr<const VoiceBitrate> bitrate = nullptr);

}  // namespace vorna::audio
