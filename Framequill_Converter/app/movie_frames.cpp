#include "Framequill_Converter/app/movie_frames.hpp"

#include <cmath>
#include <cstring>

#include <QTransform>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "platform/mediaext/extension_registry.hpp"

namespace converter {

MovieFrames::~MovieFrames() {
    if (reader_) reader_->cancel_reading();
}

std::expected<std::unique_ptr<MovieFrames>, QString> MovieFrames::open(const std::filesystem::path& path) {
    // The professional codes play through the registered media extension, as the system's player does.
    mediaext::register_professional_video_decoders();
    std::unique_ptr<MovieFrames> frames(new MovieFrames);
    frames->asset_ = av::Asset::open(path);
    const auto videos = frames->asset_->tracks(av::MediaType::video);
    if (videos.empty()) {
        if (const auto& failure = frames->asset_->load_error())
            return std::unexpected(QString::fromStdString(failure->description));
        return std::unexpected(QStringLiteral("The movie has no video track."));
    }
    frames->track_ = videos.front();
    frames->shape_ = displayShape(*frames->track_);
    const double duration = frames->asset_->duration().seconds();
    frames->duration_ = std::isfinite(duration) && duration > 0 ? duration : 0;
    if (!frames->restart(0)) return std::unexpected(frames->error_.value_or(QStringLiteral("The movie cannot be read.")));
    return frames;
}

bool MovieFrames::restart(double from) {
    if (reader_) reader_->cancel_reading();
    reader_.reset();
    output_.reset();
    auto reader = av::AssetReader::create(asset_);
    if (!reader) {
        error_ = QString::fromStdString(reader.error().description);
        return false;
    }
    reader_ = std::move(*reader);
    if (from > 0) reader_->set_time_range({av::Time::from_seconds(from, 90000), av::Time::invalid()});
    output_ = std::make_shared<av::TrackOutput>(*track_, av::VideoOutputSettings{av::pixel_format::bgra});
    output_->set_always_copies_sample_data(false);
    if (!reader_->can_add_output(*output_)) {
        error_ = QStringLiteral("The movie's video cannot be decoded.");
        return false;
    }
    reader_->add_output(output_);
    if (!reader_->start_reading()) {
        error_ = reader_->error() ? QString::fromStdString(reader_->error()->description)
                                  : QStringLiteral("The movie cannot be read.");
        return false;
    }
    error_.reset();
    return true;
}

std::optional<MovieFrames::Frame> MovieFrames::next() {
    if (!output_) return std::nullopt;
    const std::unique_ptr<av::SampleBuffer> sample = output_->copy_next_sample_buffer();
    if (!sample || !sample->image_buffer) {
        if (reader_->status() == av::ReaderStatus::failed && reader_->error())
            error_ = QString::fromStdString(reader_->error()->description);
        return std::nullopt;
    }
    Frame frame;
    const double seconds = sample->presentation_time.seconds();
    frame.seconds = std::isfinite(seconds) ? seconds : 0;
    frame.image = imageOfBuffer(*sample->image_buffer, shape_.turn);
    frame.shown = shape_.shown(QSize(sample->image_buffer->width(), sample->image_buffer->height()));
    ++decoded_;
    return frame;
}

std::optional<MovieFrames::Frame> MovieFrames::seek(double seconds, const std::function<bool()>& superseded) {
    // From the key frame first; a movie that gives nothing that way is read from its start.
    for (const double from : {seconds, 0.0}) {
        if (!restart(from)) return std::nullopt;
        std::optional<Frame> last;
        while (auto frame = next()) {
            const bool reached = frame->seconds + 1e-6 >= seconds;
            last = std::move(frame);
            if (reached) break;
            if (superseded && superseded()) return std::nullopt;
        }
        if (last || from <= 0) return last;
    }
    return std::nullopt;
}

QImage imageOfBuffer(av::PixelBuffer& pixels, const av::AffineTransform& turn) {
    av::PixelBuffer* buffer = &pixels;
    if (buffer->width() <= 0 || buffer->height() <= 0 || !buffer->lock_base_address()) return {};
    QImage image(buffer->width(), buffer->height(), QImage::Format_ARGB32);
    const std::size_t rowBytes = static_cast<std::size_t>(buffer->width()) * 4;
    if (!image.isNull() && buffer->bytes_per_row() >= rowBytes) {
        for (int y = 0; y < buffer->height(); ++y)
            std::memcpy(image.scanLine(y), buffer->base_address() + static_cast<std::size_t>(y) * buffer->bytes_per_row(),
                        rowBytes);
    }
    buffer->unlock_base_address();
    if (turn.is_identity()) return image;
    return image.transformed(QTransform(turn.a, turn.b, turn.c, turn.d, 0, 0));
}

}  // namespace converter
