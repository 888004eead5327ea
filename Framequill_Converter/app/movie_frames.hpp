#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QImage>
#include <QSizeF>
#include <QString>

#include "Framequill_Converter/app/display_shape.hpp"

namespace av {
class AssetReader;
class PixelBuffer;
class TrackOutput;
}  // namespace av

namespace converter {

// Decoded pictures of a movie's first video track in presentation order, through the media
// layer, as images turned upright as the track says, each with the size it shows at.
class MovieFrames {
public:
    struct Frame {
        double seconds = 0;
        QImage image;
        // The image's display size: wider or taller than its pixels where they are not square.
        QSizeF shown;
    };

    ~MovieFrames();
    // The movie's reader from its start; an error text when it has no readable video.
    static std::expected<std::unique_ptr<MovieFrames>, QString> open(const std::filesystem::path& path);

    double duration() const { return duration_; }
    // The next picture, or none at the end or after a failure (then error() says why).
    std::optional<Frame> next();
    const std::optional<QString>& error() const { return error_; }
    // Reads on from the key frame at or before `seconds` and returns the first picture at or
    // after it (the last one when the movie ends before). None once `superseded` says a
    // newer request has come, so that it can start at once.
    std::optional<Frame> seek(double seconds, const std::function<bool()>& superseded = {});
    // Pictures decoded since the movie was opened.
    std::uint64_t decoded() const { return decoded_; }

private:
    MovieFrames() = default;
    bool restart(double from);

    std::shared_ptr<const av::Asset> asset_;
    const av::Track* track_ = nullptr;
    DisplayShape shape_;
    std::unique_ptr<av::AssetReader> reader_;
    std::shared_ptr<av::TrackOutput> output_;
    double duration_ = 0;
    std::uint64_t decoded_ = 0;
    std::optional<QString> error_;
};

// The picture of a BGRA pixel buffer of the media layer, turned by a shape's quarter turn.
QImage imageOfBuffer(av::PixelBuffer& buffer, const av::AffineTransform& turn);

}  // namespace converter
