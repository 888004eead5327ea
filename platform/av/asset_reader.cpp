#include "asset_reader.hpp"

#include <algorithm>
#include <cstring>

#include "ffmpeg_support.hpp"

namespace av {

PixelBuffer::PixelBuffer(std::int32_t width, std::int32_t height, FourCC format, std::size_t bytes_per_row)
    : width_(width), height_(height), format_(format), bytes_per_row_(bytes_per_row),
      data_(bytes_per_row * std::size_t(height > 0 ? height : 0)) {}

bool PixelBuffer::lock_base_address() {
    if (data_.empty()) return false;
    ++locks_;
    return true;
}

void PixelBuffer::unlock_base_address() {
    if (locks_ > 0) --locks_;
}

bool is_professional_video_code(FourCC code) {
    switch (code) {
        case fourcc("Hap1"):
        case fourcc("Hap5"):
        case fourcc("HapY"):
        case fourcc("HapM"):
        case fourcc("HapA"):
        case fourcc("Hap7"):
        case fourcc("DXD3"):
        case fourcc("DXDI"):
        case fourcc("nclc"): return true;
        default: return false;
    }
}

struct ReaderState {
    ReaderStatus status = ReaderStatus::unknown;
    std::optional<Error> error;
    detail::InputFormat input;
    detail::CodecContext decoder;
    detail::Frame frame;
    detail::Packet packet;
    detail::Scaler scaler;
    std::vector<std::uint8_t> narrow;
    int stream_index = -1;
    AVRational time_base{0, 1};
    bool draining = false;
    // Parameters the scaler was last set up for.
    int sws_src_format = -1, sws_dst_format = -1, sws_width = 0, sws_height = 0, sws_matrix = -1, sws_full_range = -1;

    void fail(Error e) {
        status = ReaderStatus::failed;
        error = std::move(e);
        release();
    }
    void release() {
        scaler.reset();
        decoder.reset();
        input.reset();
        frame.reset();
        packet.reset();
    }

    std::unique_ptr<SampleBuffer> next(const VideoOutputSettings& settings);
    std::unique_ptr<SampleBuffer> convert(const AVFrame& f, const VideoOutputSettings& settings);
};

namespace {

Error decode_error(std::string reason) {
    return make_error(decode_failed, "Cannot decode the video: " + reason, reason);
}

bool is_yuv(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 && d->nb_components >= 3;
}

// Deepest component of a format, in bits.
int component_depth(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    int depth = 0;
    for (int i = 0; d && i < d->nb_components; ++i) depth = std::max(depth, d->comp[i].depth);
    return depth;
}

bool is_full_range_format(AVPixelFormat fmt) {
    switch (fmt) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

}  // namespace

std::unique_ptr<SampleBuffer> ReaderState::next(const VideoOutputSettings& settings) {
    if (status != ReaderStatus::reading) return nullptr;
    for (;;) {
        int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == 0) {
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                fail(decode_error("the decoder reported a damaged frame"));
                return nullptr;
            }
            auto sample = convert(*frame, settings);
            av_frame_unref(frame.get());
            return sample;
        }
        if (rc == AVERROR_EOF) {
            status = ReaderStatus::completed;
            release();
            return nullptr;
        }
        if (rc != AVERROR(EAGAIN)) {
            fail(decode_error(detail::ffmpeg_error_text(rc)));
            return nullptr;
        }
        if (draining) {
            fail(decode_error("the decoder stopped before its end"));
            return nullptr;
        }
        rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) {
            draining = true;
            rc = avcodec_send_packet(decoder.get(), nullptr);
        } else if (rc < 0) {
            fail(make_error(unknown_error, "Cannot read the movie: " + detail::ffmpeg_error_text(rc)));
            return nullptr;
        } else if (packet->stream_index != stream_index) {
            av_packet_unref(packet.get());
            continue;
        } else if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            av_packet_unref(packet.get());
            fail(decode_error("the movie holds a damaged video sample"));
            return nullptr;
        } else {
            rc = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
        }
        if (rc < 0 && rc != AVERROR_EOF) {
            fail(decode_error(detail::ffmpeg_error_text(rc)));
            return nullptr;
        }
    }
}

std::unique_ptr<SampleBuffer> ReaderState::convert(const AVFrame& f, const VideoOutputSettings& settings) {
    const bool wide = settings.pixel_format == pixel_format::rgba64_le;
    const AVPixelFormat src_format = AVPixelFormat(f.format);
    // swscale's 8-to-16-bit expansion is not x * 257; 8-bit sources are converted at 8 bits
    // and widened exactly here.
    const bool widen = wide && component_depth(src_format) <= 8;
    const AVPixelFormat dst_format = widen ? AV_PIX_FMT_RGBA : wide ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_BGRA;
    if (f.width <= 0 || f.height <= 0 || src_format == AV_PIX_FMT_NONE) {
        fail(decode_error("the decoder produced an empty picture"));
        return nullptr;
    }
    const std::size_t pixel_bytes = wide ? 8 : 4;
    const std::size_t row = (std::size_t(f.width) * pixel_bytes + 63) & ~std::size_t(63);
    auto image = std::make_shared<PixelBuffer>(f.width, f.height, settings.pixel_format, row);

    int matrix = f.colorspace;
    if (matrix == AVCOL_SPC_UNSPECIFIED && decoder) matrix = decoder->colorspace;
    if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) {
        // Untagged video follows the broadcast convention for its size.
        matrix = (f.height > 576 || f.width > 1024) ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    }
    int range = f.color_range;
    if (range == AVCOL_RANGE_UNSPECIFIED && decoder) range = decoder->color_range;
    const int full_range =
        range == AVCOL_RANGE_JPEG || (range == AVCOL_RANGE_UNSPECIFIED && is_full_range_format(src_format)) ? 1 : 0;

    if (!scaler || sws_src_format != src_format || sws_dst_format != dst_format || sws_width != f.width ||
        sws_height != f.height) {
        // No resampling happens (same size); full chroma interpolation keeps edges of
        // subsampled chroma from bleeding, and accurate rounding keeps lossless sources exact.
        const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
        scaler = detail::make_scaler(f.width, f.height, src_format, dst_format, flags, detail::scaler_threads());
        if (!scaler) {
            fail(decode_error(std::string("No conversion from ") + (av_get_pix_fmt_name(src_format) ?: "?")));
            return nullptr;
        }
        sws_src_format = src_format;
        sws_dst_format = dst_format;
        sws_width = f.width;
        sws_height = f.height;
        sws_matrix = -1;
        sws_full_range = -1;
    }
    if (is_yuv(src_format) && (sws_matrix != matrix || sws_full_range != full_range)) {
        const int* coefficients = sws_getCoefficients(matrix);
        if (sws_setColorspaceDetails(scaler.get(), coefficients, full_range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                     1 << 16, 1 << 16) < 0) {
            fail(decode_error("the picture's colour matrix cannot be converted"));
            return nullptr;
        }
        sws_matrix = matrix;
        sws_full_range = full_range;
    }
    const std::size_t narrow_row = (std::size_t(f.width) * 4 + 63) & ~std::size_t(63);
    if (widen) narrow.resize(narrow_row * std::size_t(f.height));
    if (!detail::scale_frame(scaler.get(), f, dst_format, widen ? narrow.data() : image->writable_data(),
                             int(widen ? narrow_row : row))) {
        fail(decode_error("the picture could not be converted"));
        return nullptr;
    }
    if (widen) {
        for (int y = 0; y < f.height; ++y) {
            const std::uint8_t* src = narrow.data() + std::size_t(y) * narrow_row;
            std::uint8_t* dst = image->writable_data() + std::size_t(y) * row;
            for (std::size_t k = 0; k < std::size_t(f.width) * 4; ++k) dst[2 * k] = dst[2 * k + 1] = src[k];
        }
    }
    auto sample = std::make_unique<SampleBuffer>();
    std::int64_t pts = f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp;
    sample->presentation_time = detail::stream_time(pts, time_base);
    sample->image_buffer = std::move(image);
    return sample;
}

TrackOutput::TrackOutput(const Track& track, VideoOutputSettings settings)
    : track_(track), settings_(settings) {}

TrackOutput::~TrackOutput() = default;

std::unique_ptr<SampleBuffer> TrackOutput::copy_next_sample_buffer() {
    if (!state_) return nullptr;
    return state_->next(settings_);
}

Result<std::unique_ptr<AssetReader>> AssetReader::create(std::shared_ptr<const Asset> asset) {
    if (!asset) return std::unexpected(make_error(operation_not_allowed, "Cannot read the movie: the reader has no output"));
    if (asset->load_error()) return std::unexpected(*asset->load_error());
    std::unique_ptr<AssetReader> reader(new AssetReader());
    reader->asset_ = std::move(asset);
    reader->state_ = std::make_shared<ReaderState>();
    return reader;
}

AssetReader::~AssetReader() {
    if (state_) state_->release();
}

bool AssetReader::can_add_output(const TrackOutput& output) const {
    if (output_ || state_->status != ReaderStatus::unknown || output.state_) return false;
    if (output.track().media_type != MediaType::video) return false;
    const FourCC f = output.settings().pixel_format;
    if (f != pixel_format::bgra && f != pixel_format::rgba64_le) return false;
    for (const Track& t : asset_->tracks()) {
        if (t.stream_index == output.track().stream_index) return true;
    }
    return false;
}

void AssetReader::add_output(std::shared_ptr<TrackOutput> output) {
    if (!output || !can_add_output(*output)) return;
    output->state_ = state_;
    output_ = std::move(output);
}

bool AssetReader::start_reading() {
    ReaderState& s = *state_;
    if (s.status != ReaderStatus::unknown || !output_) {
        if (s.status == ReaderStatus::unknown) s.fail(make_error(operation_not_allowed, "Cannot read the movie: the reader has no output"));
        return false;
    }
    const Track& track = output_->track();
    if (!track.format_descriptions.empty() && is_professional_video_code(track.format_descriptions[0].media_subtype)) {
        s.fail(make_error(decoder_not_found, "Cannot decode the video: no decoder for " +
                                                 fourcc_bytes(track.format_descriptions[0].media_subtype) +
                                                 " is registered"));
        return false;
    }
    auto input = detail::open_input(asset_->path().string());
    if (!input) {
        s.fail(input.error());
        return false;
    }
    s.input = std::move(*input);
    if (track.stream_index < 0 || unsigned(track.stream_index) >= s.input->nb_streams) {
        s.fail(make_error(unknown_error, "Cannot read the movie: the track is missing"));
        return false;
    }
    AVStream* st = s.input->streams[track.stream_index];
    for (unsigned i = 0; i < s.input->nb_streams; ++i) {
        if (int(i) != track.stream_index) s.input->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        s.fail(make_error(decoder_not_found, "Cannot decode the video: no decoder for its format"));
        return false;
    }
    s.decoder.reset(avcodec_alloc_context3(codec));
    if (!s.decoder || avcodec_parameters_to_context(s.decoder.get(), st->codecpar) < 0) {
        s.fail(make_error(decoder_not_found, "Cannot decode the video: the decoder could not be set up"));
        return false;
    }
    s.decoder->pkt_timebase = st->time_base;
    s.decoder->thread_count = 0;
    // Damage is reported, never concealed: a concealed frame would reach the encoder as if real.
    s.decoder->err_recognition |= AV_EF_EXPLODE;
    s.decoder->error_concealment = 0;
    int rc = avcodec_open2(s.decoder.get(), codec, nullptr);
    if (rc < 0) {
        s.fail(make_error(decoder_not_found, "Cannot decode the video: " + detail::ffmpeg_error_text(rc)));
        return false;
    }
    s.frame.reset(av_frame_alloc());
    s.packet.reset(av_packet_alloc());
    if (!s.frame || !s.packet) {
        s.fail(make_error(unknown_error, "Cannot read the movie: out of memory"));
        return false;
    }
    s.stream_index = track.stream_index;
    s.time_base = st->time_base;
    s.status = ReaderStatus::reading;
    return true;
}

void AssetReader::cancel_reading() {
    if (state_->status == ReaderStatus::reading || state_->status == ReaderStatus::unknown) {
        state_->status = ReaderStatus::cancelled;
        state_->release();
    }
}

ReaderStatus AssetReader::status() const { return state_->status; }

const std::optional<Error>& AssetReader::error() const { return state_->error; }

}  // namespace av
