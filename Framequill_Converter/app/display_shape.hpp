#pragma once

#include <filesystem>

#include <QSize>
#include <QSizeF>

#include "platform/av/asset.hpp"

namespace converter {

// How a movie's pictures show, as host-worker places them: each stored pixel `pixelAspect`
// times as wide as tall, then turned and mirrored by `turn` (whole quarter turns; a display
// matrix that is none leaves the picture as stored).
struct DisplayShape {
    double pixelAspect = 1;
    av::AffineTransform turn;

    // Whether the turn stands the picture on its side.
    bool swaps() const { return turn.a == 0; }
    // The size at which a picture of `stored` pixels shows, upright.
    QSizeF shown(QSize stored) const;
};

DisplayShape displayShape(const av::Track& track);
// The shape of a movie's first video track; square and upright when it has none.
DisplayShape displayShape(const std::filesystem::path& movie);

}  // namespace converter
