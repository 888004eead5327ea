#include "Framequill_Converter/app/movie_preview.hpp"

#include <chrono>
#include <deque>

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "Framequill_Converter/app/movie_frames.hpp"
#include "Framequill_Converter/app/preview_controls.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

using Clock = std::chrono::steady_clock;

// What the main thread asks of the decoding thread.
struct MoviePreview::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    std::uint64_t generation = 0;
    std::optional<std::filesystem::path> open;
    std::optional<double> seek;
    bool playing = false;
    Clock::time_point playStart;
    double playFrom = 0;
    QPointer<MoviePreview> owner;
};

MoviePreview::MoviePreview(QWidget* parent) : QWidget(parent), shared_(std::make_shared<Shared>()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new FrameView;
    column->addWidget(view_, 1);
    errorText_ = ui::label({}, ui::TextStyle::caption);
    ui::setTextColor(errorText_, ui::failureRed);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorText_->setContentsMargins(12, 6, 12, 0);
    errorText_->setWordWrap(true);
    column->addWidget(errorText_);
    controls_ = new PreviewControls;
    controls_->togglePlay = [this] { togglePlay(); };
    controls_->seek = [this](double seconds) { seek(seconds); };
    column->addWidget(controls_);
    shared_->owner = this;
    thread_ = std::thread([this] { decodeLoop(); });
    showState();
}

MoviePreview::~MoviePreview() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit = true;
    }
    shared_->wake.notify_all();
    thread_.join();
}

void MoviePreview::setUrl(const std::filesystem::path& url) {
    if (url == url_ && opens_ > 0) return;
    url_ = url;
    ++opens_;
    playing_ = false;
    position_ = 0;
    duration_ = 0;
    error_.reset();
    view_->setFrame({});
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->generation;
        shared_->open = url;
        shared_->seek.reset();
        shared_->playing = false;
    }
    shared_->wake.notify_all();
    showState();
}

void MoviePreview::togglePlay() {
    if (duration_ <= 0) return;
    playing_ = !playing_;
    {
        std::lock_guard lock(shared_->mutex);
        // Playing from the end starts over.
        if (playing_ && position_ >= duration_ - 0.001) {
            position_ = 0;
            shared_->seek = 0.0;
        }
        shared_->playing = playing_;
        shared_->playStart = Clock::now();
        shared_->playFrom = position_;
    }
    shared_->wake.notify_all();
    showState();
}

void MoviePreview::pause() {
    if (!playing_) return;
    togglePlay();
}

void MoviePreview::seek(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    position_ = std::clamp(seconds, 0.0, std::max(duration_, 0.0));
    {
        std::lock_guard lock(shared_->mutex);
        shared_->seek = position_;
        shared_->playStart = Clock::now();
        shared_->playFrom = position_;
    }
    shared_->wake.notify_all();
    showState();
}

void MoviePreview::showState() {
    controls_->display(playing_, position_, duration_, duration_ > 0 && !error_);
    errorText_->setVisible(error_.has_value());
    errorText_->setText(error_.value_or(QString()));
}

void MoviePreview::decodeLoop() {
    const std::shared_ptr<Shared> shared = shared_;
    std::unique_ptr<MovieFrames> frames;
    std::uint64_t generation = 0;

    // Hands a result to the main thread, where a later open makes it stale.
    auto post = [&](std::uint64_t made, auto apply) {
        QPointer<MoviePreview> owner = shared->owner;
        if (!owner) return;
        QMetaObject::invokeMethod(owner, [owner, shared, made, apply = std::move(apply)]() mutable {
            if (!owner) return;
            {
                std::lock_guard lock(shared->mutex);
                if (made != shared->generation) return;
            }
            apply(*owner);
        }, Qt::QueuedConnection);
    };
    auto postFrame = [&](MovieFrames::Frame frame) {
        post(generation, [frame = std::move(frame)](MoviePreview& preview) {
            preview.position_ = frame.seconds;
            preview.view_->setFrame(frame.image, frame.shown);
            preview.showState();
        });
    };

    std::unique_lock lock(shared->mutex);
    while (true) {
        shared->wake.wait(lock, [&] {
            return shared->quit || shared->open || shared->seek || (shared->playing && frames);
        });
        if (shared->quit) return;
        if (shared->open) {
            const std::filesystem::path path = *shared->open;
            shared->open.reset();
            generation = shared->generation;
            lock.unlock();
            frames.reset();
            auto opened = MovieFrames::open(path);
            if (!opened) {
                post(generation, [message = opened.error()](MoviePreview& preview) {
                    preview.error_ = message;
                    preview.showState();
                });
            } else {
                frames = std::move(*opened);
                const double duration = frames->duration();
                auto first = frames->next();
                post(generation, [duration, first](MoviePreview& preview) {
                    preview.duration_ = duration;
                    if (first) preview.view_->setFrame(first->image, first->shown);
                    preview.showState();
                });
            }
            lock.lock();
            continue;
        }
        if (shared->seek) {
            const double target = *shared->seek;
            shared->seek.reset();
            lock.unlock();
            if (frames) {
                // A newer seek, an open or the end replaces this one at once.
                auto superseded = [&] {
                    std::lock_guard relock(shared->mutex);
                    return shared->quit || shared->open || shared->seek;
                };
                if (auto frame = frames->seek(target, superseded)) postFrame(std::move(*frame));
            }
            lock.lock();
            continue;
        }
        // Playing: the next picture, shown when it is due.
        lock.unlock();
        std::optional<MovieFrames::Frame> frame = frames->next();
        lock.lock();
        if (!frame) {
            shared->playing = false;
            const std::optional<QString> failure = frames->error();
            post(generation, [failure](MoviePreview& preview) {
                preview.playing_ = false;
                if (failure) preview.error_ = failure;
                preview.position_ = preview.duration_;
                preview.showState();
            });
            continue;
        }
        const auto due = shared->playStart + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(frame->seconds - shared->playFrom));
        shared->wake.wait_until(lock, due, [&] { return shared->quit || shared->open || shared->seek || !shared->playing; });
        if (shared->quit || shared->open || shared->seek) continue;
        lock.unlock();
        postFrame(std::move(*frame));
        lock.lock();
    }
}

}  // namespace converter
