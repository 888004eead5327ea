#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/av_error.hpp"
#include "platform/av/av_time.hpp"

// Stills of an asset's video, as AVAssetImageGenerator makes them.
namespace av {

// A still in BGRA, rows packed.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

class ImageGenerator {
public:
    explicit ImageGenerator(std::shared_ptr<const Asset> asset);

    // Turn the still as the track's display matrix says (quarter turns and mirrors; a matrix
    // that is neither leaves it as stored).
    bool applies_preferred_track_transform = false;
    // The still is scaled down, keeping its aspect, to fit; 0 leaves that side free.
    Dimensions maximum_size;

    // The frame shown at `time`: the last one whose presentation time is not after it (the
    // first frame for earlier times), at its display shape: its pixels as wide as the track's
    // format says (`shown_pixel_aspect`), as the platform's default aperture shows them. Fails
    // when the asset has no decodable video.
    Result<Image> copy_image(Time time) const;

private:
    std::shared_ptr<const Asset> asset_;
};

}  // namespace av
