/*
 * Makes a BGRA still of an asset's first video track at a given time. copy_image reads that
 * track's samples as BGRA through an AssetReader and keeps the last one whose presentation time is
 * not after the wanted time. It then works out the display size from the format's pixel aspect,
 * the optional quarter turn and maximum_size. resampled copies or scales the locked pixels once,
 * and turned rearranges the result. The size is computed in stored orientation, so turning after
 * resampling moves fewer pixels.
 */
#include "platform/av/image_generator.hpp"

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/av/asset_reader.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/video_composition.hpp"

namespace av {

namespace {

// Packed BGRA turned by whole quarter turns and mirrors (a matrix that `quarter_turn` gave).
Image turned(const Image& source, const AffineTransform& turn) {
    const int a = static_cast<int>(turn.a), b = static_cast<int>(turn.b);
    const int c = static_cast<int>(turn.c), d = static_cast<int>(turn.d);
    const bool swaps = a == 0;
    Image out;
    out.width = swaps ? source.height : source.width;
    out.height = swaps ? source.width : source.height;
    out.bgra.resize(source.bgra.size());
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            // Display position (x', y') = (x a + y c, x b + y d), shifted back into the picture.
            int u = x * a + y * c, v = x * b + y * d;
            // Negative coordinates are shifted back to start at zero. For a = 0, b = 1, c = -1, d
            // = 0 on a 32 by 16 source, u = -y + 15 and v = x, so pixel (0, 0) lands at (15, 0) of
            // the 16 by 32 output.
            if (a + c < 0) u += out.width - 1;
            if (b + d < 0) v += out.height - 1;
            std::memcpy(&out.bgra[(static_cast<std::size_t>(v) * out.width + u) * 4],
                        &source.bgra[(static_cast<std::size_t>(y) * source.width + x) * 4], 4);
        }
    }
    return out;
}

// BGRA rows of `pixels` at `size`: copied where that is their own size, resampled otherwise.
Result<Image> resampled(const PixelBuffer& pixels, Dimensions size) {
    Image out{size.width, size.height, std::vector<std::uint8_t>(static_cast<std::size_t>(size.width) * size.height * 4)};
    const std::size_t row = static_cast<std::size_t>(size.width) * 4;
    // At the same size each row is copied, leaving out any padding beyond width times four bytes
    // in the source rows.
    if (size.width == pixels.width() && size.height == pixels.height()) {
        for (int y = 0; y < size.height; ++y)
            std::memcpy(&out.bgra[y * row], pixels.base_address() + static_cast<std::size_t>(y) * pixels.bytes_per_row(), row);
        return out;
    }
    // swscale takes strides as int, so rows wider than that cannot be described to it.
    if (pixels.bytes_per_row() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(make_error(-11800, "The still could not be scaled."));
    // Area averaging with BGRA on both sides changes only the size; the context is made and freed
    // on every call.
    SwsContext* context = sws_getContext(pixels.width(), pixels.height(), AV_PIX_FMT_BGRA, size.width, size.height,
                                         AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
    if (!context) return std::unexpected(make_error(-11800, "The still could not be scaled."));
    const std::uint8_t* from[4] = {pixels.base_address(), nullptr, nullptr, nullptr};
    const int fromStride[4] = {static_cast<int>(pixels.bytes_per_row()), 0, 0, 0};
    std::uint8_t* to[4] = {out.bgra.data(), nullptr, nullptr, nullptr};
    const int toStride[4] = {static_cast<int>(row), 0, 0, 0};
    sws_scale(context, from, fromStride, 0, pixels.height(), to, toStride);
    sws_freeContext(context);
    return out;
}

}  // namespace

ImageGenerator::ImageGenerator(std::shared_ptr<const Asset> asset) : asset_(std::move(asset)) {}

Result<Image> ImageGenerator::copy_image(Time time) const {
    // With no video track, the asset's own load error is reported where it has one.
    const auto videos = asset_->tracks(MediaType::video);
    if (videos.empty()) {
        if (asset_->load_error()) return std::unexpected(*asset_->load_error());
        return std::unexpected(make_error(-11832, "The movie has no video track."));
    }
    const Track& track = *videos.front();
    auto reader = AssetReader::create(asset_);
    if (!reader) return std::unexpected(reader.error());
    // Asking for BGRA lets resampled and turned assume four bytes per pixel.
    auto output = std::make_shared<TrackOutput>(track, VideoOutputSettings{pixel_format::bgra});
    if (!(*reader)->can_add_output(*output)) return std::unexpected(make_error(-11821, "The video cannot be decoded."));
    (*reader)->add_output(output);
    if (!(*reader)->start_reading())
        return std::unexpected((*reader)->error().value_or(make_error(-11800, "The movie cannot be read.")));

    const double wanted = time.seconds();
    std::unique_ptr<SampleBuffer> kept;
    // With frames every 0.1 s and a wanted 0.25 s, the loop keeps 0, 0.1 and 0.2, then stops at
    // 0.3. A time before the first frame still keeps the first frame, since nothing was kept yet.
    // A non-finite time stops after the first sample.
    while (auto sample = output->copy_next_sample_buffer()) {
        const double at = sample->presentation_time.seconds();
        if (kept && std::isfinite(wanted) && at > wanted) break;
        kept = std::move(sample);
        if (!std::isfinite(wanted)) break;
    }
    (*reader)->cancel_reading();
    if (!kept || !kept->image_buffer) {
        if ((*reader)->error()) return std::unexpected(*(*reader)->error());
        return std::unexpected(make_error(-11832, "The movie has no frame to show."));
    }
    PixelBuffer& pixels = *kept->image_buffer;
    // The lock is tried last, so a failing size check returns before anything is locked.
    if (pixels.width() <= 0 || pixels.height() <= 0 || pixels.bytes_per_row() < static_cast<std::size_t>(pixels.width()) * 4 ||
        !pixels.lock_base_address())
        return std::unexpected(make_error(-11832, "The movie has no frame to show."));
    // The still shows the picture's display shape: its pixels as wide as the format says, turned
    // as the track says (other matrices leave it as stored), and then within the maximum size, in
    // one resampling.
    const double aspect =
        track.format_descriptions.empty() ? 1 : shown_pixel_aspect(track.format_descriptions.front().extensions);
    const AffineTransform turn = applies_preferred_track_transform
                                     ? quarter_turn(track.preferred_transform).value_or(AffineTransform{})
                                     : AffineTransform{};
    const bool swaps = turn.a == 0;
    const double width = pixels.width() * aspect, height = pixels.height();
    double factor = 1;
    // The factor starts at 1, so stills only shrink; when the turn swaps axes, the maximum width
    // limits the stored height. A 480 by 360 picture with 4:3 pixels turned upright within 480 by
    // 270 is 640 by 360: the factors are 480/360 and 270/640, so 0.421875 wins and the size is 270
    // by 152 before turning.
    if (maximum_size.width > 0) factor = std::min(factor, maximum_size.width / (swaps ? height : width));
    if (maximum_size.height > 0) factor = std::min(factor, maximum_size.height / (swaps ? width : height));
    // Each side stays at least one pixel however small the factor.
    const Dimensions size{std::max(1, static_cast<int>(std::lround(width * factor))),
                          std::max(1, static_cast<int>(std::lround(height * factor)))};
    auto still = resampled(pixels, size);
    // Unlocked only after resampled, which reads the base address.
    pixels.unlock_base_address();
    if (still && !turn.is_identity()) return turned(*still, turn);
    return still;
}

}  // namespace av
