#include "Framequill_Converter/app/fqc_preview_engine.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "framequill_codec/metadata.hpp"
#include "platform/gpu/kernel.hpp"
#include "platform/gpu/texture_handle.h"

namespace converter {

// ---- serial worker

SerialQueue::SerialQueue() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return closing_ || !work_.empty(); });
            if (work_.empty()) return;
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

void SerialQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    ready_.notify_all();
}

// ---- the drawing program

namespace {

constexpr const char* programName = "framequill_preview";

struct ComposeParams {
    std::uint32_t drawableWidth = 0, drawableHeight = 0;
    float viewportX = 0, viewportY = 0, viewportWidth = 0, viewportHeight = 0;
    std::uint32_t hasFrame = 0;
    float clear[3] = {0.035f, 0.04f, 0.05f};
    // From a drawable position to the frame's, from 0 to 1: u = m[0] x + m[1] y + m[2] and
    // v = m[3] x + m[4] y + m[5]. It undoes the viewport's place and the movie's turn or mirror.
    float toFrame[6] = {1, 0, 0, 0, 1, 0};
};

// One drawable pixel per thread: the frame sampled with linear filtering over the
// checkerboard inside the viewport, the clear colour outside it.
void composeKernel(gpu::Invocation& invocation) {
    const ComposeParams params = invocation.params<ComposeParams>(0);
    const gpu::TextureView frame = invocation.texture(0);
    const gpu::TextureView drawable = invocation.texture(1);
    const gpu::Sampler linear{gpu::Filter::Linear, gpu::Coordinates::Normalized};
    invocation.for_each_thread([&](gpu::uint3 local) {
        const gpu::uint3 at = invocation.thread_position_in_grid(local);
        if (at.x >= params.drawableWidth || at.y >= params.drawableHeight) return;
        const float x = static_cast<float>(at.x) + 0.5f, y = static_cast<float>(at.y) + 0.5f;
        gpu::float4 out{params.clear[0], params.clear[1], params.clear[2], 1};
        const bool inside = params.hasFrame != 0 && frame.bound() && x >= params.viewportX &&
                            x < params.viewportX + params.viewportWidth && y >= params.viewportY &&
                            y < params.viewportY + params.viewportHeight;
        if (inside) {
            const float* m = params.toFrame;
            const gpu::float4 c = frame.sample(linear, m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]);
            const long cell = static_cast<long>(std::floor(x / 16)) + static_cast<long>(std::floor(y / 16));
            const float checker = cell % 2 == 0 ? 0.12f : 0.18f;
            const float a = std::clamp(c.w, 0.0f, 1.0f);
            out = {c.x * a + checker * (1 - a), c.y * a + checker * (1 - a), c.z * a + checker * (1 - a), 1};
        }
        drawable.write(out, at.x, at.y);
    });
}

double mediaClock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString text(const char* message, const char* fallback) {
    return QString::fromUtf8(message && *message ? message : fallback);
}

}  // namespace

void registerPreviewProgram() {
    static std::once_flag once;
    std::call_once(once, [] { gpu::register_program(programName, {gpu::KernelDef("frag", composeKernel)}); });
}

// A frame the engine keeps past the reader's next call.
struct FQCPreviewEngine::Texture {
    explicit Texture(FqTexture* handle) : handle(handle) { fq_texture_retain(handle); }
    ~Texture() { fq_texture_release(handle); }
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    FqTexture* handle;
};

FQCPreviewEngine::FQCPreviewEngine(std::function<double()> clock, QObject* parent)
    : QObject(parent), clockSource_(clock ? std::move(clock) : mediaClock) {
    clock_ = clockSource_();
    worker_ = std::make_unique<SerialQueue>();
    device_ = gpu::default_device();
    if (!device_) {
        // Without a device there is nothing to draw with; the preview says so and the
        // rest of the application goes on.
        pipelineError_ = QStringLiteral("No GPU device is available for the preview.");
    } else {
        commands_ = device_->new_command_queue();
        registerPreviewProgram();
        auto library = device_->new_library_with_source(std::string("#pragma program ") + programName + "\n");
        auto function = library ? (*library)->new_function("frag") : std::unexpected(library.error());
        auto pipeline = function ? device_->new_compute_pipeline_state(*function) : std::unexpected(function.error());
        if (pipeline)
            pipeline_ = *pipeline;
        else
            pipelineError_ = QString::fromStdString(pipeline.error());
    }
    error_ = pipelineError_;
}

FQCPreviewEngine::~FQCPreviewEngine() {
    // Decodes still queued finish before the decoder they use is closed.
    worker_->post([this] {
        if (decoder_) fqc_decoder_close(decoder_);
        decoder_ = nullptr;
    });
    worker_.reset();
    texture_.reset();
}

void FQCPreviewEngine::setError(std::optional<QString> error) {
    // A pipeline failure stays visible whatever the movie does.
    error_ = pipelineError_ ? pipelineError_ : std::move(error);
}

void FQCPreviewEngine::open(const std::filesystem::path& url) {
    playing_ = false;
    position_ = 0;
    texture_.reset();
    info_ = FqcInfo{};
    shape_ = DisplayShape{};
    setError(std::nullopt);
    const std::int64_t generation = ++generation_;
    worker_->post([this, url, generation] { openReader(url, generation); });
    emit changed();
}

void FQCPreviewEngine::openReader(std::filesystem::path url, std::int64_t generation) {
    if (decoder_) fqc_decoder_close(decoder_);
    FqcInfo filled{};
    decoder_ = fqc_reader_open(url.c_str(), &filled);
    std::optional<QString> message;
    DisplayShape shape;
    if (!decoder_) {
        message = text(fqc_last_error(), "The movie could not be opened.");
        filled = FqcInfo{};
    } else {
        shape = displayShape(url);
    }
    QMetaObject::invokeMethod(this, [this, filled, shape, message, generation] {
        if (generation != generation_) return;
        info_ = filled;
        shape_ = shape;
        setError(message);
        lastFrame_ = UINT64_MAX;
        emit changed();
    }, Qt::QueuedConnection);
}

void FQCPreviewEngine::togglePlay() {
    playing_ = !playing_;
    clock_ = clockSource_();
    origin_ = position_;
    emit changed();
}

void FQCPreviewEngine::setPlaying(bool playing) {
    if (playing != playing_) togglePlay();
}

void FQCPreviewEngine::seek(double position) {
    // Positions outside the movie, and ones that are not numbers, land on its edges.
    if (!std::isfinite(position)) position = 0;
    position_ = std::clamp(position, 0.0, std::max(duration(), 0.0));
    origin_ = position_;
    clock_ = clockSource_();
    emit changed();
}

double FQCPreviewEngine::duration() const {
    if (info_.fps_num == 0) return 0;
    return static_cast<double>(info_.frames) * info_.fps_den / info_.fps_num;
}

std::uint64_t FQCPreviewEngine::frameIndex(double position) const {
    if (info_.frames == 0 || !std::isfinite(position)) return 0;
    const double frame = std::max(position, 0.0) * info_.fps_num / std::max<std::uint32_t>(info_.fps_den, 1);
    if (!(frame < static_cast<double>(info_.frames - 1))) return info_.frames - 1;
    return static_cast<std::uint64_t>(frame);
}

QImage FQCPreviewEngine::draw(QSize size) {
    if (!pipeline_) return {};
    if (playing_) {
        const double elapsed = origin_ + clockSource_() - clock_;
        position_ = std::fmod(std::isfinite(elapsed) ? std::max(elapsed, 0.0) : 0.0, std::max(duration(), 0.001));
        emit changed();
    }
    const std::uint64_t index = frameIndex(position_);
    if (!busy_ && info_.frames > 0 && index != lastFrame_) {
        busy_ = true;
        const std::int64_t generation = generation_;
        worker_->post([this, index, generation] { decodeFrame(index, generation); });
    }

    if (size.width() <= 0 || size.height() <= 0 || size.width() > int(fqc::max_dimension) || size.height() > int(fqc::max_dimension)) return {};
    // The same frame at the same size is drawn once.
    if (composed_.size() == size && composedFrame_ == texture_ && !composed_.isNull()) return composed_;
    if (!drawable_ || drawable_->width() != static_cast<std::uint64_t>(size.width()) ||
        drawable_->height() != static_cast<std::uint64_t>(size.height())) {
        drawable_ = device_->new_texture({gpu::PixelFormat::RGBA8Unorm, static_cast<std::uint64_t>(size.width()),
                                          static_cast<std::uint64_t>(size.height()), true, true});
        if (!drawable_) return {};
    }
    ComposeParams params;
    params.drawableWidth = static_cast<std::uint32_t>(size.width());
    params.drawableHeight = static_cast<std::uint32_t>(size.height());
    gpu::TexturePtr frame;
    if (texture_) {
        gpu::Texture* stored = gpu::from_handle(texture_->handle);
        frame = stored->shared_from_this();
        const QSizeF shown = shape_.shown(QSize(static_cast<int>(stored->width()), static_cast<int>(stored->height())));
        const double scale = std::min(size.height() / shown.height(), size.width() / shown.width());
        params.viewportWidth = static_cast<float>(scale * shown.width());
        params.viewportHeight = static_cast<float>(scale * shown.height());
        params.viewportX = (static_cast<float>(size.width()) - params.viewportWidth) / 2;
        params.viewportY = (static_cast<float>(size.height()) - params.viewportHeight) / 2;
        params.hasFrame = 1;
        // In the viewport's unit square the turn maps the frame's onto it, shifted back by a whole
        // side where it runs backwards; its inverse is its transpose.
        const av::AffineTransform& t = shape_.turn;
        const double shiftX = t.a + t.c < 0 ? 1 : 0, shiftY = t.b + t.d < 0 ? 1 : 0;
        const double x0 = params.viewportX, y0 = params.viewportY;
        const double w = params.viewportWidth, h = params.viewportHeight;
        const double toFrame[6] = {t.a / w, t.b / h, -(t.a * (x0 / w + shiftX) + t.b * (y0 / h + shiftY)),
                                   t.c / w, t.d / h, -(t.c * (x0 / w + shiftX) + t.d * (y0 / h + shiftY))};
        for (int i = 0; i < 6; ++i) params.toFrame[i] = static_cast<float>(toFrame[i]);
    }
    auto buffer = commands_ ? commands_->command_buffer() : nullptr;
    auto encoder = buffer ? buffer->compute_command_encoder() : nullptr;
    if (!encoder) return {};  // this refresh is skipped
    encoder->set_compute_pipeline_state(pipeline_);
    encoder->set_bytes(&params, sizeof params, 0);
    if (frame) encoder->set_texture(frame, 0);
    encoder->set_texture(drawable_, 1);
    encoder->dispatch_threads({static_cast<std::uint64_t>(size.width()), static_cast<std::uint64_t>(size.height()), 1},
                             {32, 8, 1});
    encoder->end_encoding();
    buffer->commit();
    buffer->wait_until_completed();
    if (buffer->status() != gpu::CommandBufferStatus::Completed) return {};
    QImage picture(size, QImage::Format_RGBA8888);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(size.width()) * 4;
    if (!drawable_->get_bytes(picture.bits(), rowBytes, {0, 0, drawable_->width(), drawable_->height()}, 0,
                              static_cast<std::uint64_t>(picture.sizeInBytes())))
        return {};
    composed_ = picture;
    composedFrame_ = texture_;
    return picture;
}

void FQCPreviewEngine::decodeFrame(std::uint64_t index, std::int64_t generation) {
    FqTexture* frame = decoder_ ? fqc_reader_frame(decoder_, index) : nullptr;
    std::shared_ptr<Texture> kept = frame ? std::make_shared<Texture>(frame) : nullptr;
    std::optional<QString> message;
    if (!frame) message = text(decoder_ ? fqc_last_error() : nullptr, "The movie is not open.");
    QMetaObject::invokeMethod(this, [this, kept, message, index, generation] {
        busy_ = false;
        if (generation != generation_) return;
        texture_ = kept;
        lastFrame_ = index;
        if (message) {
            setError(message);
            playing_ = false;
        }
        emit changed();
    }, Qt::QueuedConnection);
}

}  // namespace converter
