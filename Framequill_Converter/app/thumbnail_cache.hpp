#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

namespace converter {

// Makes one still of a movie; runs off the main thread.
using StillMaker = std::function<std::optional<QImage>(const std::filesystem::path&)>;

// The still of a movie through the media layer: a tenth of its duration in, at most one
// second, at its display shape (pixel aspect and preferred transform applied), at most 480 x 270.
std::optional<QImage> movieStill(const std::filesystem::path& source);

// The process-wide cache of the job list's stills. Its state lives on the main thread;
// generations run at most two at a time on a pool of their own, and concurrent requests
// for one movie share one generation. At most 128 stills are kept, the oldest added
// going first; a failed generation is not kept, so the next request tries again.
class ThumbnailCache final : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t capacity = 128;
    static constexpr int concurrentGenerations = 2;

    explicit ThumbnailCache(StillMaker maker = movieStill, QObject* parent = nullptr);
    ~ThumbnailCache() override;
    static ThumbnailCache& shared();

    std::optional<QImage> cached(const std::filesystem::path& source) const;
    // `done` runs on the main thread with the still, or none, unless `context` is gone by then;
    // the still is cached either way.
    void image(const std::filesystem::path& source, QObject* context,
               std::function<void(const std::optional<QImage>&)> done);

    std::size_t size() const { return images_.size(); }
    int generationsStarted() const { return started_; }

private:
    struct Waiter {
        QPointer<QObject> context;
        bool hadContext = false;
        std::function<void(const std::optional<QImage>&)> done;
    };
    void startWaiting();
    void finished(const std::filesystem::path& source, const std::optional<QImage>& still);

    StillMaker maker_;
    QThreadPool pool_;
    std::map<std::filesystem::path, QImage> images_;
    std::list<std::filesystem::path> order_;
    std::map<std::filesystem::path, std::vector<Waiter>> pending_;
    std::deque<std::filesystem::path> waiting_;
    int active_ = 0;
    int started_ = 0;
};

}  // namespace converter
