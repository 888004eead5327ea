#include "Framequill_Converter/app/display_shape.hpp"

#include "platform/av/video_composition.hpp"

namespace converter {

QSizeF DisplayShape::shown(QSize stored) const {
    const QSizeF upright(stored.width() * pixelAspect, stored.height());
    return swaps() ? upright.transposed() : upright;
}

DisplayShape displayShape(const av::Track& track) {
    DisplayShape shape;
    if (!track.format_descriptions.empty())
        shape.pixelAspect = av::shown_pixel_aspect(track.format_descriptions.front().extensions);
    shape.turn = av::quarter_turn(track.preferred_transform).value_or(av::AffineTransform{});
    return shape;
}

DisplayShape displayShape(const std::filesystem::path& movie) {
    const auto asset = av::Asset::open(movie);
    const auto videos = asset->tracks(av::MediaType::video);
    return videos.empty() ? DisplayShape{} : displayShape(*videos.front());
}

}  // namespace converter
