#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QImage>
#include <QObject>
#include <QString>

#include "Framequill_Converter/app/display_shape.hpp"
#include "fqc.h"
#include "platform/gpu/gpu.hpp"

namespace converter {

// Work run one item after another on a thread of its own; draining waits for all of it.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();  // runs what is queued, then ends the thread
    void post(std::function<void()> work);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool closing_ = false;
    std::thread thread_;
};

// Plays an FQC movie silently: the SDK's reader decodes frames by index on the GPU
// stand-in, on a serial worker of the engine's own, and a GPU program draws the current
// frame fitted at its display shape (the movie's pixel aspect and display matrix, which the
// media layer reads) over a grey checkerboard that shows through transparent areas. HDR
// frames are drawn without tone mapping. Every field is read and written on the main thread.
class FQCPreviewEngine final : public QObject {
    Q_OBJECT
public:
    // The clock is the media clock in seconds; tests drive their own.
    explicit FQCPreviewEngine(std::function<double()> clock = {}, QObject* parent = nullptr);
    ~FQCPreviewEngine() override;

    void open(const std::filesystem::path& url);
    void togglePlay();
    void seek(double position);
    void setPlaying(bool playing);
    double duration() const;

    // One display refresh: advances the clock, asks for the frame of the position and
    // composes the picture for a drawable of `size` pixels. Null when nothing can be drawn.
    QImage draw(QSize size);

    const FqcInfo& info() const { return info_; }
    const DisplayShape& shape() const { return shape_; }
    double position() const { return position_; }
    bool playing() const { return playing_; }
    const std::optional<QString>& error() const { return error_; }
    bool hasFrame() const { return texture_ != nullptr; }
    std::uint64_t lastFrame() const { return lastFrame_; }
    bool busy() const { return busy_; }
    // The frame index a position asks for.
    std::uint64_t frameIndex(double position) const;

signals:
    void changed();

private:
    struct Texture;
    void openReader(std::filesystem::path url, std::int64_t generation);
    void decodeFrame(std::uint64_t index, std::int64_t generation);
    void setError(std::optional<QString> error);

    FqcInfo info_{};
    DisplayShape shape_;
    double position_ = 0;
    bool playing_ = false;
    std::optional<QString> error_;
    std::optional<QString> pipelineError_;
    gpu::DevicePtr device_;
    gpu::CommandQueuePtr commands_;
    gpu::PipelinePtr pipeline_;
    FqcDecoder* decoder_ = nullptr;  // worker only
    std::shared_ptr<Texture> texture_;
    bool busy_ = false;
    std::uint64_t lastFrame_ = UINT64_MAX;
    std::int64_t generation_ = 0;
    std::function<double()> clockSource_;
    double clock_ = 0;
    double origin_ = 0;
    gpu::TexturePtr drawable_;
    QImage composed_;
    std::shared_ptr<Texture> composedFrame_;
    std::unique_ptr<SerialQueue> worker_;
};

// The GPU program that draws a preview frame; registered once.
void registerPreviewProgram();

}  // namespace converter
