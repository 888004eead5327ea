/*
 * Writes a QuickTime movie with libavformat's mov muxer. create makes the output context, and
 * add_input collects inputs. start_writing makes one stream and one WriterInputState per input,
 * configures audio and opens the file. Appended samples go through each input's encoder and
 * drain() into WriterState::write, which queues packets until every input is configured and the
 * header has been written. finish_writing flushes every input and writes the trailer on its own
 * thread. cancel_writing stops writing and deletes a started file. All inputs share one
 * WriterState, whose status gates every append.
 */
#include "platform/av/asset_writer.hpp"

#include <cmath>
#include <cstring>

#include "platform/av/asset_writer_state.hpp"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace av {

namespace detail {

// Both helpers return unknown_error with a full sentence for display and the bare reason beside
// it, so callers pass only the reason.
Error write_error(const std::string& reason) {
    return make_error(unknown_error, "Cannot save the movie: " + reason, reason);
}

Error encode_error(const std::string& reason) {
    return make_error(unknown_error, "Cannot encode the movie: " + reason, reason);
}

}  // namespace detail

// Takes every packet the encoder has ready and returns success once the encoder wants more input
// (EAGAIN) or is fully flushed (EOF). Each packet is moved from the encoder's time base to the
// track's, patched, and handed to the writer.
Result<void> WriterInputState::drain() {
    for (;;) {
        // A fresh packet each time round, because ownership of the previous one passed to
        // writer->write.
        detail::Packet packet(av_packet_alloc());
        if (!packet) return std::unexpected(detail::encode_error("out of memory"));
        const int rc = avcodec_receive_packet(encoder.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return std::unexpected(detail::encode_error(detail::ffmpeg_error_text(rc)));
        if (packet->duration <= 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
            // A video packet without a duration gets one frame_step, expressed in the encoder's
            // base so the rescale below turns it back; for example, a step of 1 in a track base of
            // 1/25 becomes 24 in a 1/600 encoder base.
            packet->duration = av_rescale_q(frame_step, time_base, encoder->time_base);
        }
        av_packet_rescale_ts(packet.get(), encoder->time_base, time_base);
        // Packets shorter than 20 bytes or lacking 'icpf' at byte 4 are refused. The packet is
        // made writable before the 16-bit big-endian field at byte 16 is set to the encoder's
        // width less one.
        if (extra_column) {
            // The frame header (after the frame's size and 'icpf') names the movie's width.
            if (packet->size < 20 || AV_RB32(packet->data + 4) != MKBETAG('i', 'c', 'p', 'f') ||
                av_packet_make_writable(packet.get()) < 0) {
                return std::unexpected(detail::encode_error("the ProRes frame header cannot be read"));
            }
            AV_WB16(packet->data + 16, unsigned(encoder->width - 1));
        }
        if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Video decode times are replaced by those decode_times derives from the packet's
            // times and frame_step; audio keeps the encoder's.
            const auto dts = decode_times.next(packet->dts, packet->pts, frame_step);
            if (!dts) return std::unexpected(dts.error());
            packet->dts = *dts;
        }
        packet->stream_index = stream->index;
        // The loop ends only when the encoder runs dry or something fails; a write failure is
        // returned as is.
        if (auto ok = writer->write(std::move(packet)); !ok) return ok;
    }
}

Result<void> WriterInputState::send(AVFrame* frame) {
    // A null frame starts the flush. EOF here means the encoder was already flushed, and draining
    // still collects anything left.
    const int rc = avcodec_send_frame(encoder.get(), frame);
    if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(detail::encode_error(detail::ffmpeg_error_text(rc)));
    return drain();
}

// Converts a source time into track ticks counted from the session start; a non-numeric time
// becomes AV_NOPTS_VALUE. Both times are rounded on their own and then subtracted. For example,
// 1001/24000 in a 1/600 base is 25.025 and rounds to 25.
std::int64_t WriterInputState::to_track_time(Time t) const {
    if (!t.is_numeric()) return AV_NOPTS_VALUE;
    const Time start = writer->session_start;
    // t − start in the track's timescale, exactly when the timescales agree.
    const std::int64_t a = av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, time_base,
                                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    const std::int64_t b = av_rescale_q_rnd(start.value, AVRational{1, start.timescale}, time_base,
                                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return a - b;
}

// Passthrough inputs have no encoder and nothing to flush. Encoded audio first sends the FIFO's
// remainder as a short last frame, then flushes the encoder.
Result<void> WriterInputState::flush() {
    if (!encoder) return {};
    if (fifo) {
        if (auto ok = encode_fifo(true); !ok) return ok;
    }
    return send(nullptr);
}

// Called after configuration and at start. It does nothing until every input is configured, then
// writes the header once and sends the queued packets in arrival order.
Result<void> WriterState::maybe_write_header() {
    if (header_written) return {};
    for (const auto& input : inputs) {
        if (!input->configured) return {};
    }
    // Writing the header can change the streams' time bases. That is why queued packets stay in
    // the track's base until now.
    const int rc = avformat_write_header(output.get(), nullptr);
    if (rc < 0) return std::unexpected(detail::write_error(detail::ffmpeg_error_text(rc)));
    header_written = true;
    while (!pending.empty()) {
        detail::Packet packet = std::move(pending.front());
        pending.pop_front();
        if (auto ok = write(std::move(packet)); !ok) return ok;
    }
    return {};
}

Result<void> WriterState::write(detail::Packet packet) {
    if (!header_written) {
        // Kept in the track's time base until the muxer has fixed the streams' time bases.
        pending.push_back(std::move(packet));
        return {};
    }
    AVStream* st = output->streams[packet->stream_index];
    // Stream and input indices match because start_writing creates one stream per input in the
    // same order.
    const AVRational from = inputs[std::size_t(packet->stream_index)]->time_base;
    av_packet_rescale_ts(packet.get(), from, st->time_base);
    const int rc = av_interleaved_write_frame(output.get(), packet.get());
    if (rc < 0) return std::unexpected(detail::write_error(detail::ffmpeg_error_text(rc)));
    // The I/O context can record an error even when the muxer call succeeds, so it is checked
    // after every packet.
    if (output->pb && output->pb->error < 0) return std::unexpected(detail::write_error(detail::ffmpeg_error_text(output->pb->error)));
    return {};
}

AssetWriterInput::~AssetWriterInput() = default;

std::shared_ptr<AssetWriterInput> AssetWriterInput::video(std::optional<VideoSettings> settings) {
    std::shared_ptr<AssetWriterInput> input(new AssetWriterInput(MediaType::video));
    input->video_settings_ = std::move(settings);
    return input;
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::audio(std::optional<AudioSettings> settings,
                                                          std::optional<FormatDescription> hint) {
    std::shared_ptr<AssetWriterInput> input(new AssetWriterInput(MediaType::audio));
    input->audio_settings_ = std::move(settings);
    input->hint_ = std::move(hint);
    return input;
}

// True only after start_writing has attached the input, before it is marked finished, and while
// the writer is writing.
bool AssetWriterInput::is_ready_for_more_media_data() const {
    return state_ && !state_->finished && state_->writer->status == WriterStatus::writing;
}

bool AssetWriterInput::append_sample_buffer(const SampleBuffer& sample) {
    if (!state_ || state_->finished) return false;
    WriterState& w = *state_->writer;
    if (w.status != WriterStatus::writing) return false;
    auto ok = media_type_ == MediaType::video ? state_->append_video(sample) : state_->append_audio(sample);
    // One failing sample sets the shared writer to failed, so every other input's appends are
    // refused from then on.
    if (!ok) {
        w.fail(ok.error());
        return false;
    }
    return true;
}

void AssetWriterInput::mark_as_finished() {
    // Before start_writing there is no state, so marking an input finished has no effect.
    if (state_) state_->finished = true;
}

Result<std::unique_ptr<AssetWriter>> AssetWriter::create(const std::filesystem::path& url, WriterFileType) {
    detail::silence_ffmpeg_log();
    std::error_code ec;
    // symlink_status lets a dangling symlink count as an existing file. Any result other than
    // not_found stops creation.
    const auto existing = std::filesystem::symlink_status(url, ec);
    if (existing.type() != std::filesystem::file_type::not_found) {
        // A name that cannot be queried (too long, say) is no proof of a file there.
        if (ec) return std::unexpected(detail::write_error(ec.message()));
        return std::unexpected(make_error(file_already_exists, "Cannot save the movie: a file already exists at its location"));
    }
    std::unique_ptr<AssetWriter> writer(new AssetWriter());
    writer->url_ = url;
    writer->state_ = std::make_shared<WriterState>();
    AVFormatContext* raw = nullptr;
    // The mov muxer is chosen whatever the path's extension.
    const int rc = avformat_alloc_output_context2(&raw, nullptr, "mov", url.string().c_str());
    if (rc < 0 || !raw) return std::unexpected(detail::write_error(detail::ffmpeg_error_text(rc)));
    writer->state_->output.reset(raw);
    return writer;
}

AssetWriter::~AssetWriter() {
    // The finisher is joined first, so a std::thread is never destroyed while joinable. A writer
    // still writing is then cancelled, which removes its file.
    if (finisher_.joinable()) finisher_.join();
    if (state_ && state_->status == WriterStatus::writing) cancel_writing();
}

bool AssetWriter::can_apply_output_settings(const VideoSettings& settings) const {
    // Only the ProRes 4444 codes are opened with alpha. The trial uses a fixed 1/600 time base,
    // and only whether the encoder opens is kept.
    const bool alpha = settings.codec == video_codec::prores_4444 || settings.codec == video_codec::prores_4444_xq;
    return bool(detail::open_video_encoder(settings, alpha, AVRational{1, 600}, true, AVRational{0, 1}));
}

bool AssetWriter::can_apply_output_settings(const AudioSettings& settings) const {
    return bool(detail::open_audio_encoder(settings, true));
}

bool AssetWriter::can_add_input(const AssetWriterInput& input) const {
    // Inputs are accepted only before writing starts, and only if they are neither attached to a
    // writer nor already listed here.
    if (state_->status != WriterStatus::unknown || input.state_) return false;
    for (const auto& existing : inputs_) {
        if (existing.get() == &input) return false;
    }
    if (input.media_type() == MediaType::video) {
        if (!input.video_settings()) return false;  // stored video must be encoded here
        return detail::has_video_encoder(input.video_settings()->codec);
    }
    if (input.media_type() == MediaType::audio) {
        if (input.audio_settings()) return detail::has_audio_encoder(*input.audio_settings());
        const auto& hint = input.source_format_hint();
        if (!hint || !hint->codec_config || !hint->codec_config->parameters) return false;
        // Passthrough audio needs a hint carrying codec parameters that the mov muxer can store.
        return detail::muxer_stores(*state_->output->oformat, *hint->codec_config->parameters);
    }
    return false;
}

void AssetWriter::add_input(std::shared_ptr<AssetWriterInput> input) {
    // A refused input is dropped without notice; can_add_input tells the caller beforehand.
    if (!input || !can_add_input(*input)) return;
    inputs_.push_back(std::move(input));
}

bool AssetWriter::start_writing() {
    WriterState& s = *state_;
    if (s.status != WriterStatus::unknown) return false;
    // An empty writer does not just refuse to start: its status becomes failed, with a reason.
    if (inputs_.empty()) {
        s.fail(detail::write_error("the movie has no tracks"));
        return false;
    }
    for (auto& input : inputs_) {
        auto state = std::make_shared<WriterInputState>();
        state->writer = &s;
        state->owner = input.get();
        state->stream = avformat_new_stream(s.output.get(), nullptr);
        if (!state->stream) {
            s.fail(detail::write_error("out of memory"));
            return false;
        }
        state->stream->codecpar->codec_type = input->media_type() == MediaType::video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        if (input->media_type() == MediaType::video && !input->transform.is_identity()) {
            // Display matrix in 16.16 fixed point, with 1<<30 as 1.0 in the 2.30 last entry; for
            // example, a = 1.0 becomes 65536 and tx = 10 becomes 655360.
            auto* matrix = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(state->stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
            if (!matrix) {
                s.fail(detail::write_error("out of memory"));
                return false;
            }
            const AffineTransform& t = input->transform;
            auto fixed = [](double v) { return std::int32_t(std::lround(v * 65536.0)); };
            const std::int32_t m[9] = {fixed(t.a), fixed(t.b), 0, fixed(t.c), fixed(t.d), 0, fixed(t.tx), fixed(t.ty), 1 << 30};
            std::memcpy(matrix, m, sizeof m);
        }
        // An attached input has state_ set, so can_add_input refuses it for any other writer.
        input->state_ = state;
        s.inputs.push_back(state);
    }
    // Only audio is configured here. Inputs still unconfigured hold back the header until a later
    // maybe_write_header call finds all configured.
    for (auto& state : s.inputs) {
        if (state->owner->media_type() == MediaType::audio) {
            if (auto ok = state->configure_audio(); !ok) {
                s.fail(ok.error());
                return false;
            }
        }
    }
    // The file is opened only after every audio input has configured, so a configuration failure
    // leaves nothing on disk.
    const int rc = avio_open(&s.output->pb, url_.string().c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        s.fail(detail::write_error(detail::ffmpeg_error_text(rc)));
        return false;
    }
    s.status = WriterStatus::writing;
    if (auto ok = s.maybe_write_header(); !ok) {
        s.fail(ok.error());
        return false;
    }
    return true;
}

void AssetWriter::start_session_at_source_time(Time time) {
    // A non-numeric time is ignored, and session_start keeps its earlier value.
    if (time.is_numeric()) state_->session_start = time;
}

void AssetWriter::finish_writing(std::function<void()> completion) {
    // Once a finisher thread exists, a second call returns at once and its completion is never
    // called.
    if (finisher_.joinable()) return;
    auto state = state_;
    // The thread holds its own shared_ptr to the state along with the completion.
    finisher_ = std::thread([state, completion = std::move(completion)] {
        WriterState& s = *state;
        auto run = [&]() -> Result<void> {
            if (s.status != WriterStatus::writing) return {};
            for (auto& input : s.inputs) {
                // Each input is marked finished before its flush, so appends arriving from other
                // threads are refused.
                input->finished = true;
                if (auto ok = input->flush(); !ok) return ok;
            }
            // If the header was never written, at least one input was never configured.
            if (!s.header_written) return std::unexpected(detail::write_error("a track received no samples"));
            int rc = av_write_trailer(s.output.get());
            if (rc < 0) return std::unexpected(detail::write_error(detail::ffmpeg_error_text(rc)));
            rc = avio_closep(&s.output->pb);
            if (rc < 0) return std::unexpected(detail::write_error(detail::ffmpeg_error_text(rc)));
            return {};
        };
        auto done = run();
        // The status is set only if it is still writing, so a failure recorded during the run is
        // not overwritten.
        if (s.status == WriterStatus::writing) {
            if (done) {
                s.status = WriterStatus::completed;
            } else {
                s.fail(done.error());
            }
        }
        // The completion runs on the finisher thread even when there was nothing to finish.
        if (completion) completion();
    });
}

void AssetWriter::cancel_writing() {
    // Waits for any finisher, so cancelling never races it; a completed or failed writer is then
    // left untouched.
    if (finisher_.joinable()) finisher_.join();
    WriterState& s = *state_;
    const WriterStatus now = s.status;
    if (now != WriterStatus::writing && now != WriterStatus::unknown) return;
    s.status = WriterStatus::cancelled;
    // Encoders are released and the file closed before the file is removed.
    for (auto& input : s.inputs) input->encoder.reset();
    if (s.output && s.output->pb) avio_closep(&s.output->pb);
    std::error_code ignored;
    // The file is removed only if writing had begun; from unknown no file was opened.
    if (now == WriterStatus::writing) std::filesystem::remove(url_, ignored);
}

WriterStatus AssetWriter::status() const { return state_->status; }

std::optional<Error> AssetWriter::error() const {
    if (state_->status == WriterStatus::failed) return state_->error;
    return std::nullopt;
}

}  // namespace av
