#include "platform/av/asset_reader_output.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/parallel_for.h>

namespace av::detail {

namespace {

// The system's own compositor: the layer's picture over the background, flattened.
class BuiltInCompositor final : public VideoCompositing {
public:
    std::vector<FourCC> source_pixel_formats() const override { return {pixel_format::rgba64_le}; }
    FourCC required_render_pixel_format() const override { return pixel_format::rgba64_le; }
    void start_request(CompositionRequest& request) override {
        const CompositionInstruction* instruction = request.video_composition_instruction();
        if (!instruction || instruction->layer_instructions.empty()) {
            request.finish_with_error(make_error(unknown_error, "Cannot compose the video: no instruction"));
            return;
        }
        const LayerInstruction& layer = instruction->layer_instructions.front();
        auto source = request.source_frame_by_track_id(layer.track_id);
        auto destination = request.render_context()->new_pixel_buffer();
        if (!source || !destination) {
            request.finish_with_error(make_error(unknown_error, "Cannot compose the video: no frame"));
            return;
        }
        const double hs = source->height(), hd = destination->height();
        const AffineTransform t =
            concatenate(concatenate(AffineTransform{1, 0, 0, -1, 0, hs}, layer.start_transform), AffineTransform{1, 0, 0, -1, 0, hd});
        if (auto ok = context_.render(*source, t, *destination); !ok) {
            request.finish_with_error(ok.error());
            return;
        }
        const float grey = float(std::clamp(instruction->background_grey, 0.0, 1.0));
        const std::uint16_t background = std::uint16_t(std::lround(grey * 65535.0f));
        tbb::parallel_for(0, destination->height(), [&](int y) {
            auto* row = reinterpret_cast<std::uint8_t*>(destination->writable_data() + std::size_t(y) * destination->bytes_per_row());
            for (int x = 0; x < destination->width(); ++x) {
                std::uint8_t* p = row + std::size_t(x) * 8;
                const std::uint32_t a = std::uint32_t(p[6] | (p[7] << 8));
                for (int c = 0; c < 3; ++c) {
                    const std::uint32_t v = std::uint32_t(p[2 * c] | (p[2 * c + 1] << 8));
                    const std::uint32_t mixed = (v * a + std::uint32_t(background) * (65535 - a) + 32767) / 65535;
                    p[2 * c] = std::uint8_t(mixed);
                    p[2 * c + 1] = std::uint8_t(mixed >> 8);
                }
                p[6] = p[7] = 0xff;
            }
        });
        request.finish_with_composed_video_frame(std::move(destination));
    }

private:
    // Core Image's context: the one thing kept from one request to the next.
    ImageContext context_;
};

struct CompositionState : OutputState {
    Track track;
    VideoOutputSettings settings;
    std::shared_ptr<const VideoComposition> composition;
    std::shared_ptr<VideoCompositing> compositor;
    std::unique_ptr<RenderContext> context;
    VideoFrames frames;
    detail::TrackSizedFrames source_converter;
    detail::FrameConverter output_converter;
    FourCC source_format = pixel_format::rgba64_le;
    std::shared_ptr<PixelBuffer> current, pending;
    // Where each frame is presented and where it ends, in seconds on the asset's timeline.
    double current_time = 0, pending_time = 0, current_end = 0, pending_end = 0;
    bool source_ended = false;
    std::int64_t index = 0;
    double end_seconds = 0;
    // Where the asset's duration is only an estimate, instructions that reach it run on to where
    // the source's last frame really ends (the estimate may fall short of it or run past it), or
    // to where the asset's other tracks end, if later; the instruction that ends last covers the
    // time past its end.
    bool to_source_end = false;
    double others_end = 0;
    // How much of the sound's last packet may be its encoder's filling: a codec that codes fixed
    // packets (AAC's 1024 samples, AC-3's 1536) pads the last one up to its full length.
    double sound_padding = 0;
    const CompositionInstruction* last_instruction = nullptr;
    // Outside QuickTime the asset's ends are read from the file's clock where it can be read (a
    // header, the file's last stretch). Pictures that end more than a second away from the track's
    // end there show that the clock moved before it (a wrap, a splice, a stray time a header took
    // up); the other tracks are taken to have moved with it, so the composition ends where the
    // pictures do, or as much later as the other tracks outlast this one.
    double track_end = NAN;

    bool clock_moved(double picture_end) const {
        return stamps.holds_clock() && std::fabs(picture_end - track_end) > 1.0;
    }
    // Where the composition ends once the source's last picture has been shown.
    double after_pictures() const {
        if (clock_moved(current_end)) return std::max(current_end, current_end + others_end - track_end);
        return std::max(current_end, others_end);
    }

    Result<void> start(const Asset& asset) override {
        const VideoComposition& c = *composition;
        if (c.render_size.width < 1 || c.render_size.height < 1 || c.render_size.width > 16384 ||
            c.render_size.height > 16384 || !c.frame_duration.is_numeric() || c.frame_duration.value <= 0 ||
            c.instructions.empty()) {
            return std::unexpected(make_error(operation_not_allowed, "Cannot compose the video: invalid video composition"));
        }
        double last_end = -1;
        for (const auto& instruction : c.instructions) {
            double end = instruction.time_range.start.seconds() + instruction.time_range.duration.seconds();
            if (std::isfinite(end)) end_seconds = std::max(end_seconds, end);
            if (!std::isfinite(end)) end = HUGE_VAL;
            if (end >= last_end) {
                last_end = end;
                last_instruction = &instruction;
            }
        }
        to_source_end = !asset.provides_precise_duration_and_timing() && !(end_seconds < asset.duration().seconds());
        for (const Track& other : asset.tracks()) {
            if (other.track_id == track.track_id || other.media_type == MediaType::other) continue;
            const double end = other.time_range.start.seconds() + other.time_range.duration.seconds();
            if (std::isfinite(end)) others_end = std::max(others_end, end);
            for (const auto& description : other.format_descriptions) {
                if (!description.audio || description.audio->frames_per_packet < 2 || !(description.audio->sample_rate > 0)) continue;
                sound_padding =
                    std::max(sound_padding, double(description.audio->frames_per_packet - 1) / description.audio->sample_rate);
            }
        }
        compositor = c.custom_compositor ? c.custom_compositor() : std::make_shared<BuiltInCompositor>();
        if (!compositor) return std::unexpected(make_error(operation_not_allowed, "Cannot compose the video: no compositor"));
        source_format = 0;
        for (FourCC f : compositor->source_pixel_formats()) {
            if (f == pixel_format::rgba_half || f == pixel_format::rgba64_le || f == pixel_format::bgra) {
                source_format = f;
                break;
            }
        }
        const FourCC render_format = compositor->required_render_pixel_format();
        if (source_format == 0 || !is_supported_pixel_format(render_format)) {
            return std::unexpected(make_error(operation_not_allowed, "Cannot compose the video: unsupported compositor formats"));
        }
        context = std::make_unique<RenderContext>(c.render_size, render_format);
        compositor->render_context_changed(*context);
        if (auto ok = open(asset, track); !ok) return ok;
        track_end = track.time_range.start.seconds() + track.time_range.duration.seconds();
        return frames.open(*this, track);
    }
    void release() override {
        frames.release();
        current.reset();
        pending.reset();
        OutputState::release();
    }

    void take_pending() {
        current = std::move(pending);
        current_time = pending_time;
        current_end = pending_end;
    }

    // Reads the next source frame into `pending`; false at the end or after a failure.
    bool fetch() {
        const AVFrame* f = frames.next(*this);
        if (!f) {
            source_ended = frames.ended;
            return false;
        }
        auto image = track_sized(*f);
        if (!image) {
            fail(image.error());
            return false;
        }
        pending = std::move(*image);
        pending_time = frame_time(*f, *this).seconds();
        if (!std::isfinite(pending_time)) pending_time = current ? current_time : 0;
        // A frame without a duration of its own or the stream's rate lasts one composed frame.
        std::int64_t end = 0;
        pending_end = f->pts == AV_NOPTS_VALUE || __builtin_add_overflow(f->pts, stamps.last_duration(), &end)
                          ? NAN
                          : asset_time(end).seconds();
        if (!(pending_end > pending_time)) pending_end = pending_time + composition->frame_duration.seconds();
        return true;
    }

    // The layer's transform places the track's rectangle, which every picture fills.
    Result<std::shared_ptr<PixelBuffer>> track_sized(const AVFrame& f) {
        const Dimensions size =
            track.format_descriptions.empty() ? Dimensions{f.width, f.height} : track.format_descriptions.front().dimensions;
        return source_converter.convert(f, size, source_format, frames.hints);
    }

    std::unique_ptr<SampleBuffer> next() override {
        if (status != ReaderStatus::reading) return nullptr;
        const Time t = Time::make(composition->frame_duration.value * index, composition->frame_duration.timescale);
        const double seconds = t.seconds();
        if (!to_source_end && !(seconds < end_seconds)) {
            // A picture still to come past where the track ends: the clock moved back before the
            // stretch its end was read from, and the pictures run on.
            if (!(stamps.holds_clock() && pending && pending_time >= track_end)) {
                complete();
                return nullptr;
            }
            to_source_end = true;
        }
        if (!current) {
            if (!fetch()) {
                if (status == ReaderStatus::reading) fail(decode_error("the source holds no video frame"));
                return nullptr;
            }
            take_pending();
            if (!fetch() && status != ReaderStatus::reading) return nullptr;
        }
        // The frame on screen at t is the last one that starts at or before it. Containers round
        // times to their own clock (Matroska and FLV count milliseconds, so 30 fps pictures land
        // up to a millisecond late, and stay so when the streams are copied into MPEG-TS); within
        // one tick of it, and at least a millisecond, a picture has started.
        const double tick = time_base.num > 0 && time_base.den > 0 ? av_q2d(time_base) : 0;
        const double tolerance = std::min(std::max(tick, 0.001), 0.25 * composition->frame_duration.seconds()) + 1e-9;
        while (pending && pending_time <= seconds + tolerance) {
            take_pending();
            if (!fetch() && status != ReaderStatus::reading) return nullptr;
        }
        const bool past_pictures = to_source_end || clock_moved(current_end);
        const double end = past_pictures ? after_pictures() : end_seconds;
        if (past_pictures && !pending && !(seconds < end)) {
            complete();
            return nullptr;
        }
        // Sound that outlasts the last picture by half a frame or less (a stream copy cut between
        // two pictures), or by no more than its encoder's filling of its last packet, adds no
        // frame that would show that picture again; nor does what is left of the
        // last picture when less than half a frame is (a picture whose time a container rounded
        // to the millisecond, as Matroska copied into MPEG-TS keeps it). So 2 s of pictures with
        // AAC at 44.1 kHz, whose last packet ends 20 to 21 ms later whichever container rounds
        // it, end after 2 s at 25 fps, as FFmpeg's frame-rate filter ends them.
        const double frame = composition->frame_duration.seconds();
        const double half = 0.5 * frame;
        const double sound_left = std::max(half, sound_padding);
        if (source_ended && !pending && current_end - seconds < half && end - seconds <= sound_left + 1e-6) {
            complete();
            return nullptr;
        }
        const CompositionInstruction* instruction = nullptr;
        for (const auto& candidate : composition->instructions) {
            const double start = candidate.time_range.start.seconds();
            const double end = start + candidate.time_range.duration.seconds();
            if (seconds >= start && seconds < end) instruction = &candidate;
        }
        if (!instruction && to_source_end && !(seconds < end_seconds)) instruction = last_instruction;
        CompositionRequest request(t, instruction, context.get(), track.track_id, current);
        compositor->start_request(request);
        if (request.error() || !request.composed_frame()) {
            fail(request.error() ? *request.error()
                                 : make_error(unknown_error, "Cannot compose the video: the compositor returned no frame"));
            return nullptr;
        }
        auto composed = request.composed_frame();
        std::shared_ptr<PixelBuffer> wide = composed;
        if (composed->pixel_format() == pixel_format::rgba_half) {
            wide = widened(*composed);
            if (!wide) {
                fail(decode_error("no buffer for the composed frame"));
                return nullptr;
            }
        }
        std::shared_ptr<PixelBuffer> image = wide;
        if (wide->pixel_format() != settings.pixel_format) {
            detail::Frame view = detail::frame_view(wide);
            if (!view) {
                fail(decode_error("the composed frame cannot be converted"));
                return nullptr;
            }
            auto converted = output_converter.convert(*view, settings.pixel_format, {},
                                                      target_matrix(settings.ycbcr_matrix ? settings.ycbcr_matrix
                                                                                          : composition->ycbcr_matrix,
                                                                    view->width, view->height));
            if (!converted) {
                fail(converted.error());
                return nullptr;
            }
            image = std::move(*converted);
        }
        auto sample = std::make_unique<SampleBuffer>();
        sample->presentation_time = t;
        sample->duration = composition->frame_duration;
        sample->image_buffer = std::move(image);
        ++index;
        return sample;
    }
};

}  // namespace

std::shared_ptr<OutputState> make_composition_state(const VideoCompositionOutput& output) {
    auto s = std::make_shared<CompositionState>();
    s->track = output.track();
    s->settings = output.settings();
    s->composition = output.composition();
    return s;
}

}  // namespace av::detail
