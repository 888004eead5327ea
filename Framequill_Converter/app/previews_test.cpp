// The source previews on real movies: the FQC engine over the SDK's reader and the GPU
// stand-in, the movie player over the media layer, and the thumbnail cache.

#include <fstream>
#include <thread>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "Framequill_Converter/app/event_loop_testing.hpp"
#include "Framequill_Converter/app/fqc_preview.hpp"
#include "Framequill_Converter/app/fqc_preview_engine.hpp"
#include "Framequill_Converter/app/movie_frames.hpp"
#include "Framequill_Converter/app/movie_preview.hpp"
#include "Framequill_Converter/app/preview_controls.hpp"
#include "Framequill_Converter/app/thumbnail_cache.hpp"
#include "fqc.h"
#include "framequill_mov/mov_testing.hpp"
#include "testing/fixtures.hpp"

using namespace converter;
using converter::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

// An FQC movie through the SDK's encoder: the left half opaque red, the right half fully
// transparent, `frames` frames at 30000/1001.
fs::path writeFqc(const fs::path& path, std::uint32_t profile, std::uint64_t frames, std::uint32_t width = 32,
                  std::uint32_t height = 16) {
    FqcInfo info{};
    info.width = width;
    info.height = height;
    info.fps_num = 30000;
    info.fps_den = 1001;
    info.profile = profile;
    info.alpha_depth = profile == 3 ? 10 : 8;
    FqcEncoder* encoder = fqc_encoder_create(path.c_str(), &info);
    if (!encoder) throw std::runtime_error(fqc_last_error());
    const bool deep = profile == 3;
    const std::size_t pixel = deep ? 8 : 4;
    std::vector<std::uint8_t> rgba(width * height * pixel, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            std::uint8_t* p = &rgba[(y * width + x) * pixel];
            if (deep) {
                p[0] = p[1] = 0xFF;  // red and alpha at 65535
                p[6] = p[7] = 0xFF;
            } else {
                p[0] = 255;
                p[3] = 255;
            }
        }
    }
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (!fqc_encoder_frame(encoder, rgba.data(), rgba.size(), width * pixel))
            throw std::runtime_error(fqc_last_error());
    }
    const bool finished = fqc_encoder_finish(encoder) != 0;
    const std::string why = finished ? "" : fqc_last_error();
    fqc_encoder_close(encoder);
    if (!finished) throw std::runtime_error(why);
    return path;
}

// A white movie whose pixel shape is stated as `sar` (in the stream and the container), made by
// FFmpeg's command line.
fs::path writeShaped(const fs::path& path, const std::string& size, const std::string& sar) {
    fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i color=c=white:s=" + size + ":r=25:d=0.12 -vf setsar=" +
                              sar + " -c:v mpeg4 -q:v 2 " + fqc::testing::shell_quoted(path));
    return path;
}

// The box of the pixels of `picture` that differ from `background`: where a picture was drawn.
QRect drawnBox(const QImage& picture, QColor background) {
    QRect box;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) > 24)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

double ratio(QSizeF size) { return size.width() / size.height(); }

bool opened(const FQCPreviewEngine& engine) { return engine.info().frames > 0 || engine.error().has_value(); }

QImage drawnFrame(FQCPreviewEngine& engine, QSize size) {
    QImage picture;
    pumpUntil([&] {
        picture = engine.draw(size);
        return engine.hasFrame() && !engine.busy();
    });
    return engine.draw(size);
}

}  // namespace

class PreviewsTest : public QObject {
    Q_OBJECT
private slots:
    void engineDrawsEachProfileOverTheCheckerboard();
    void engineTimingAndClamping();
    void engineOnEmptyAndDamagedMovies();
    void engineDropsResultsOfAnEarlierOpen();
    void engineWithoutAGpuShowsTheError();
    void playingWrapsAtTheEnd();
    void fqcPreviewStopsWhenHiddenAndReopensWhenShown();
    void moviePreviewKeepsItsPlayerForTheSameUrl();
    void pausedFqcPreviewPaintsOnlyWhatChanged();
    void aClickOnTheTrackGoesThere();
    void movieSeeksStartAtTheKeyFrameBefore();
    void thumbnailsAreSharedBoundedAndRetried();
    void movieStillsComeFromEarlyInTheMovie();
    void moviesAndStillsShowTheDisplayShape();
    void fqcPreviewShowsTheDisplayShape();

private:
    fqc::testing::TempDir dir_;
};

void PreviewsTest::engineDrawsEachProfileOverTheCheckerboard() {
    for (std::uint32_t profile : {0u, 1u, 3u}) {
        const fs::path movie = writeFqc(dir_ / ("alpha" + std::to_string(profile) + ".mov"), profile, 3);
        FQCPreviewEngine engine;
        engine.open(movie);
        QVERIFY(pumpUntil([&] { return opened(engine); }));
        QVERIFY2(!engine.error(), qPrintable(engine.error().value_or(QString())));
        QCOMPARE(engine.info().frames, 3u);
        QCOMPARE(engine.info().profile, profile);
        // 32 x 16 into 96 x 32: scaled by 2 and centred, with 16-pixel bars of clear colour.
        const QImage picture = drawnFrame(engine, QSize(96, 32));
        QCOMPARE(picture.size(), QSize(96, 32));
        const QColor clear = picture.pixelColor(4, 16), red = picture.pixelColor(30, 16);
        const QColor checkerA = picture.pixelColor(66, 4), checkerB = picture.pixelColor(66, 20);
        QVERIFY2(std::abs(clear.red() - 9) <= 1 && std::abs(clear.blue() - 13) <= 1, qPrintable(clear.name()));
        QVERIFY2(red.red() > 235 && red.green() < 20 && red.blue() < 20, qPrintable(red.name()));
        // Transparent areas show checks of grey 0.12 and 0.18 in 16-pixel squares.
        const int a = checkerA.green(), b = checkerB.green();
        QVERIFY2(std::abs(std::min(a, b) - 31) <= 3 && std::abs(std::max(a, b) - 46) <= 3,
                 qPrintable(QStringLiteral("%1 %2").arg(a).arg(b)));
    }
}

void PreviewsTest::engineTimingAndClamping() {
    const fs::path movie = writeFqc(dir_ / "long.mov", 0, 300, 8, 8);
    FQCPreviewEngine engine;
    engine.open(movie);
    QVERIFY(pumpUntil([&] { return opened(engine); }));
    QCOMPARE(engine.info().frames, 300u);
    QVERIFY(std::abs(engine.duration() - 10.01) < 1e-9);
    QCOMPARE(engine.frameIndex(5.0), 149u);
    QCOMPARE(engine.frameIndex(1e12), 299u);
    QCOMPARE(engine.frameIndex(-3), 0u);
    QCOMPARE(engine.frameIndex(std::nan("")), 0u);
    struct Case {
        double asked, position;
    };
    for (const Case& c : {Case{std::nan(""), 0}, Case{-2, 0}, Case{4.5, 4.5}, Case{1e9, 10.01}}) {
        engine.seek(c.asked);
        QCOMPARE(engine.position(), c.position);
    }
    engine.seek(5.0);
    QVERIFY(pumpUntil([&] {
        engine.draw(QSize(16, 16));
        return engine.lastFrame() == 149u;
    }));
}

void PreviewsTest::engineOnEmptyAndDamagedMovies() {
    // Without frames (the writer makes no empty movies, so: before any open) nothing is
    // asked for and no index counts below zero.
    {
        FQCPreview preview;
        preview.show();
        QCOMPARE(preview.engine().info().frames, 0u);
        QCOMPARE(preview.engine().frameIndex(3.0), 0u);
        preview.refreshFrame();
        QVERIFY(!preview.engine().busy());
        QVERIFY(!preview.controls()->playButton()->isEnabled());
    }

    // A cut-off movie and a file that is no movie: the SDK's message, nothing to play.
    const fs::path whole = writeFqc(dir_ / "whole.mov", 1, 3);
    const fs::path cut = dir_ / "cut.mov";
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(whole) / 3);
    std::ofstream(dir_ / "text.mov") << "not a movie at all";
    for (const fs::path& bad : {cut, dir_ / "text.mov", dir_ / "missing.mov"}) {
        FQCPreview preview;
        preview.show();
        preview.setUrl(bad);
        QVERIFY(pumpUntil([&] { return preview.engine().error().has_value(); }));
        QVERIFY(!preview.errorText()->isHidden());
        QVERIFY(!preview.errorText()->text().isEmpty());
        QCOMPARE(preview.engine().info().frames, 0u);
        QCOMPARE(preview.engine().info().width, 0u);
        QVERIFY(!preview.controls()->playButton()->isEnabled());
        QCOMPARE(preview.controls()->sliderMaximum(), 0.001);
    }
}

void PreviewsTest::engineDropsResultsOfAnEarlierOpen() {
    const fs::path first = writeFqc(dir_ / "first.mov", 0, 3, 16, 8);
    const fs::path second = writeFqc(dir_ / "second.mov", 1, 5, 24, 8);
    FQCPreviewEngine engine;
    engine.open(first);
    QVERIFY(pumpUntil([&] { return opened(engine); }));
    engine.draw(QSize(32, 32));  // a decode of the first movie is now in flight
    QVERIFY(engine.busy());
    engine.open(second);
    QVERIFY(!engine.hasFrame());
    QCOMPARE(engine.info().frames, 0u);
    QVERIFY(pumpUntil([&] { return opened(engine) && !engine.busy(); }));
    QCOMPARE(engine.info().frames, 5u);
    QCOMPARE(engine.info().width, 24u);
    QVERIFY(!engine.hasFrame());  // the first movie's frame never arrives
    drawnFrame(engine, QSize(32, 32));
    QCOMPARE(engine.lastFrame(), 0u);
}

void PreviewsTest::engineWithoutAGpuShowsTheError() {
    const gpu::DevicePtr previous = gpu::set_default_device(nullptr);
    {
        FQCPreviewEngine engine;
        QVERIFY(engine.error().has_value());
        QCOMPARE(*engine.error(), QStringLiteral("No GPU device is available for the preview."));
        engine.open(dir_ / "alpha0.mov");
        QVERIFY(pumpUntil([&] { return !engine.busy() && engine.info().frames == 0; }));
        // Nothing can be drawn, and the next open does not hide why.
        QVERIFY(engine.draw(QSize(32, 32)).isNull());
        QCOMPARE(*engine.error(), QStringLiteral("No GPU device is available for the preview."));
    }
    gpu::set_default_device(previous);
}

void PreviewsTest::playingWrapsAtTheEnd() {
    const fs::path movie = writeFqc(dir_ / "loop.mov", 0, 30, 8, 8);  // 1.001 s
    double now = 100;
    FQCPreviewEngine engine([&] { return now; });
    engine.open(movie);
    QVERIFY(pumpUntil([&] { return opened(engine); }));
    engine.seek(0.25);
    engine.togglePlay();
    QVERIFY(engine.playing());
    now += 0.5;
    engine.draw(QSize(8, 8));
    QVERIFY(std::abs(engine.position() - 0.75) < 1e-9);
    now += 0.5;
    engine.draw(QSize(8, 8));
    QVERIFY(std::abs(engine.position() - (1.25 - 1.001)) < 1e-9);
    engine.togglePlay();
    now += 3;
    engine.draw(QSize(8, 8));
    QVERIFY(std::abs(engine.position() - (1.25 - 1.001)) < 1e-9);
}

void PreviewsTest::fqcPreviewStopsWhenHiddenAndReopensWhenShown() {
    const fs::path movie = writeFqc(dir_ / "shown.mov", 0, 30, 8, 8);
    FQCPreview preview;
    preview.resize(200, 150);
    preview.show();
    preview.setUrl(movie);
    QVERIFY(pumpUntil([&] { return opened(preview.engine()); }));
    QVERIFY(preview.controls()->playButton()->isEnabled());
    QTest::mouseClick(preview.controls()->playButton(), Qt::LeftButton);
    QVERIFY(preview.engine().playing());
    preview.hide();
    QVERIFY(!preview.engine().playing());
    preview.show();
    QCOMPARE(preview.engine().position(), 0.0);
    QVERIFY(pumpUntil([&] { return opened(preview.engine()); }));
    QVERIFY(!preview.engine().playing());
    QVERIFY(pumpUntil([&] { return !preview.frameView()->frame().isNull() && preview.engine().hasFrame(); }));
}

void PreviewsTest::moviePreviewKeepsItsPlayerForTheSameUrl() {
    fqc::testing::ClipSpec spec;
    spec.video->width = 32;
    spec.video->height = 16;
    spec.video->frames = 10;
    fqc::testing::write_clip(dir_ / "plain.mov", spec);
    MoviePreview preview;
    preview.show();
    preview.setUrl(dir_ / "plain.mov");
    QVERIFY(pumpUntil([&] { return !preview.frameView()->frame().isNull(); }));
    QCOMPARE(preview.frameView()->frame().size(), QSize(32, 16));
    QVERIFY(std::abs(preview.duration() - 0.4) < 1e-6);
    preview.setUrl(dir_ / "plain.mov");
    QCOMPARE(preview.opens(), 1);
    preview.togglePlay();
    QVERIFY(pumpUntil([&] { return !preview.playing(); }, 10));  // plays to the end and stops
    QVERIFY(preview.position() > 0.3);
    preview.seek(0.1);
    QVERIFY(pumpUntil([&] { return std::abs(preview.position() - 0.12) < 1e-6; }));

    std::ofstream(dir_ / "junk.mov") << "junk";
    preview.setUrl(dir_ / "junk.mov");
    QCOMPARE(preview.opens(), 2);
    QVERIFY(pumpUntil([&] { return preview.error().has_value(); }));
    QVERIFY(!preview.controls()->playButton()->isEnabled());
}

void PreviewsTest::pausedFqcPreviewPaintsOnlyWhatChanged() {
    const fs::path movie = writeFqc(dir_ / "paused.mov", 0, 30, 8, 8);
    FQCPreview preview;
    preview.resize(200, 150);
    preview.show();
    QVERIFY(QTest::qWaitForWindowExposed(&preview));
    preview.setUrl(movie);
    QVERIFY(pumpUntil([&] { return preview.engine().hasFrame() && !preview.frameView()->frame().isNull(); }));

    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    preview.frameView()->installEventFilter(&counter);
    QTest::qWait(400);
    QVERIFY(!preview.refreshing());
    QCOMPARE(counter.paints, 0);

    // A seek brings the new frame; a new size a picture of that size.
    const qint64 before = preview.frameView()->frame().cacheKey();
    preview.engine().seek(0.5);
    QVERIFY(pumpUntil([&] { return preview.engine().lastFrame() == 14 && preview.frameView()->frame().cacheKey() != before; }));
    preview.resize(300, 200);
    QVERIFY(pumpUntil([&] {
        const qreal ratio = preview.frameView()->devicePixelRatioF();
        return preview.frameView()->frame().size() == preview.frameView()->size() * ratio;
    }));
    QVERIFY(counter.paints > 0);

    // Playing draws at the display's rate, and stops doing so on pause.
    QTest::mouseClick(preview.controls()->playButton(), Qt::LeftButton);
    QVERIFY(preview.refreshing());
    QTest::mouseClick(preview.controls()->playButton(), Qt::LeftButton);
    QVERIFY(!preview.refreshing());
}

void PreviewsTest::aClickOnTheTrackGoesThere() {
    PreviewControls controls;
    std::vector<double> asked;
    controls.seek = [&](double seconds) { asked.push_back(seconds); };
    controls.resize(500, 52);
    controls.show();
    QVERIFY(QTest::qWaitForWindowExposed(&controls));
    controls.display(false, 0, 10, true);
    QSlider* slider = controls.slider();
    const int y = slider->height() / 2;
    // Where on the track, and about where the movie goes; the handle's own half width is the slack.
    for (double fraction : {0.8, 0.25, 0.5, 0.97}) {
        asked.clear();
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(static_cast<int>(fraction * slider->width()), y));
        QVERIFY(!asked.empty());
        QVERIFY2(std::abs(asked.back() - fraction * 10) < 0.5, qPrintable(QString::number(asked.back())));
    }
    // Pressing on the track and moving drags on from there.
    asked.clear();
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(slider->width() / 5, y));
    QTest::mouseMove(slider, QPoint(slider->width() * 3 / 5, y));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() * 3 / 5, y));
    QVERIFY(asked.size() >= 2);
    QVERIFY2(std::abs(asked.front() - 2) < 0.5 && std::abs(asked.back() - 6) < 0.5, qPrintable(QString::number(asked.back())));
}

void PreviewsTest::movieSeeksStartAtTheKeyFrameBefore() {
    // Eight seconds at 25 fps with a key frame each second.
    const fs::path path = dir_ / "long-gop.mov";
    fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x32:r=25:d=8 -c:v mpeg4 -g 25 -bf 0 '" +
                              path.string() + "'");
    auto opened = MovieFrames::open(path);
    QVERIFY(opened);
    MovieFrames& frames = **opened;
    struct Case {
        double target, shown;
        std::uint64_t decodedAtMost;  // from the key frame before, not from the start
    };
    for (const Case& c : {Case{7.5, 7.52, 14}, Case{1.0, 1.0, 1}, Case{0.0, 0.0, 1}, Case{60, 7.96, 25}}) {
        const std::uint64_t before = frames.decoded();
        const auto frame = frames.seek(c.target);
        QVERIFY(frame.has_value());
        QVERIFY2(std::abs(frame->seconds - c.shown) < 1e-6, qPrintable(QString::number(frame->seconds)));
        QCOMPARE(frame->image.size(), QSize(64, 32));
        QVERIFY2(frames.decoded() - before <= c.decodedAtMost, qPrintable(QString::number(frames.decoded() - before)));
    }
    // A newer request stops a seek on its way.
    const std::uint64_t before = frames.decoded();
    QVERIFY(!frames.seek(7.9, [] { return true; }));
    QCOMPARE(frames.decoded() - before, 1u);
    QVERIFY(std::abs(frames.seek(3.0)->seconds - 3.0) < 1e-6);
}

void PreviewsTest::thumbnailsAreSharedBoundedAndRetried() {
    std::atomic<int> running = 0, most = 0, made = 0;
    std::atomic<bool> failNext = true;
    ThumbnailCache cache([&](const fs::path& source) -> std::optional<QImage> {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        ++made;
        if (source == "/m/bad.mov" && failNext.exchange(false)) return std::nullopt;
        QImage image(4, 4, QImage::Format_ARGB32);
        image.fill(QColor(qHash(QString::fromStdString(source.string())) & 0xFFFFFF));
        return image;
    });
    // Two rows of one movie share one generation and get the same still.
    std::vector<QImage> got;
    for (int i = 0; i < 2; ++i)
        cache.image("/m/a.mov", &cache, [&](const std::optional<QImage>& still) { got.push_back(*still); });
    QVERIFY(pumpUntil([&] { return got.size() == 2; }));
    QCOMPARE(cache.generationsStarted(), 1);
    QCOMPARE(got[0], got[1]);

    // A failure is not kept: the next request tries again.
    int answers = 0;
    bool lastFailed = false;
    cache.image("/m/bad.mov", &cache, [&](const std::optional<QImage>& still) { ++answers, lastFailed = !still; });
    QVERIFY(pumpUntil([&] { return answers == 1; }));
    QVERIFY(lastFailed && !cache.cached("/m/bad.mov"));
    cache.image("/m/bad.mov", &cache, [&](const std::optional<QImage>& still) { ++answers, lastFailed = !still; });
    QVERIFY(pumpUntil([&] { return answers == 2; }));
    QVERIFY(!lastFailed && cache.cached("/m/bad.mov"));

    // A view gone before its still arrives is not told, but the still is kept.
    auto* gone = new QObject;
    bool told = false;
    cache.image("/m/late.mov", gone, [&](const std::optional<QImage>&) { told = true; });
    delete gone;
    QVERIFY(pumpUntil([&] { return cache.cached("/m/late.mov").has_value(); }));
    QVERIFY(!told);

    // 128 at most, the first added going first, even when asked for again meanwhile.
    int arrived = 0;
    for (int i = 0; i < 130; ++i)
        cache.image("/m/many" + std::to_string(i) + ".mov", &cache, [&](const std::optional<QImage>&) { ++arrived; });
    QVERIFY(pumpUntil([&] { return arrived == 130; }, 60));
    QCOMPARE(cache.size(), ThumbnailCache::capacity);
    QVERIFY(!cache.cached("/m/a.mov"));
    QVERIFY(cache.cached("/m/many129.mov").has_value());
    QVERIFY(most.load() <= ThumbnailCache::concurrentGenerations);
}

void PreviewsTest::movieStillsComeFromEarlyInTheMovie() {
    // Distinct frames at 10 per second, losslessly stored: the still shows which one was taken.
    struct Case {
        double seconds;
        int frame;
    };
    for (const Case& c : {Case{3, 3}, Case{60, 10}}) {
        fqc::testing::ClipSpec spec;
        spec.video->width = 16;
        spec.video->height = 8;
        spec.video->timescale = 10;
        spec.video->frames = static_cast<int>(c.seconds * 10);
        const fs::path path = dir_ / ("still" + std::to_string(c.frame) + ".mov");
        fqc::testing::write_clip(path, spec);
        const std::optional<QImage> still = movieStill(path);
        QVERIFY(still.has_value());
        QCOMPARE(still->size(), QSize(16, 8));
        const std::vector<std::uint8_t> expected = fqc::testing::pattern_rgba8(*spec.video, c.frame);
        const QColor pixel = still->pixelColor(5, 3);
        const std::uint8_t* want = &expected[(3 * 16 + 5) * 4];
        QCOMPARE(pixel.red(), int(want[0]));
        QCOMPARE(pixel.green(), int(want[1]));
        QCOMPARE(pixel.blue(), int(want[2]));
    }
    std::ofstream(dir_ / "nothing.mov") << "x";
    QVERIFY(!movieStill(dir_ / "nothing.mov"));
}

void PreviewsTest::moviesAndStillsShowTheDisplayShape() {
    struct Case {
        const char* name;
        const char* size;
        const char* sar;
        double shown;  // width over height on screen
    };
    // DV at 8:9 and 32:27, a 16:9 DVD, square pixels, a damaged header whose 5:1 counts as
    // square, and a phone clip of 4:3 pixels turned upright by its display matrix (which FFmpeg
    // 5.1's command line does not write; the fixture writer does).
    const Case cases[] = {
        {"dv-4x3", "720x480", "8/9", 4.0 / 3},      {"dv-16x9", "720x480", "32/27", 16.0 / 9},
        {"dvd-16x9", "720x576", "64/45", 16.0 / 9}, {"square", "320x240", "1", 4.0 / 3},
        {"damaged", "320x240", "5", 4.0 / 3},       {"phone", nullptr, nullptr, 9.0 / 16},
    };
    for (const Case& c : cases) {
        const fs::path movie = dir_ / (std::string(c.name) + ".mov");
        if (c.size) {
            writeShaped(movie, c.size, c.sar);
        } else {
            fqc::testing::ClipSpec spec;
            spec.video->width = 480;
            spec.video->height = 360;
            spec.video->sar_num = 4;
            spec.video->sar_den = 3;
            spec.video->rotation = 90;
            spec.video->solid = {255, 255, 255, 255};
            fqc::testing::write_clip(movie, spec);
        }
        MoviePreview preview;
        preview.resize(420, 520);
        preview.show();
        preview.setUrl(movie);
        QVERIFY(pumpUntil([&] { return !preview.frameView()->frame().isNull(); }));
        const QImage drawn = preview.frameView()->grab().toImage();
        const QRect box = drawnBox(drawn, drawn.pixelColor(0, 0));
        QVERIFY2(std::abs(ratio(box.size()) / c.shown - 1) < 0.02,
                 qPrintable(QStringLiteral("%1: player %2x%3").arg(c.name).arg(box.width()).arg(box.height())));

        // The job row's still: the same shape, within 480 x 270.
        const std::optional<QImage> still = movieStill(movie);
        QVERIFY(still.has_value());
        QVERIFY2(still->width() <= 480 && still->height() <= 270 && std::abs(ratio(still->size()) / c.shown - 1) < 0.02,
                 qPrintable(QStringLiteral("%1: still %2x%3").arg(c.name).arg(still->width()).arg(still->height())));
    }
}

void PreviewsTest::fqcPreviewShowsTheDisplayShape() {
    namespace mov = fqc::mov;
    struct Case {
        const char* name;
        std::uint32_t hSpacing, vSpacing;  // 0: no pixel shape stated
        int a, b, c, d;                    // the display matrix's turn
        double shown;
    };
    // 32 x 16 stored pixels, the left half red.
    const Case cases[] = {
        {"plain", 0, 0, 1, 0, 0, 1, 2},
        {"wide-pixels", 32, 27, 1, 0, 0, 1, 2.0 * 32 / 27},
        {"turned", 0, 0, 0, 1, -1, 0, 0.5},
        {"turned-back-with-4x3-pixels", 4, 3, 0, -1, 1, 0, 16 / (32 * 4.0 / 3)},
        {"mirrored", 0, 0, -1, 0, 0, 1, 2},
    };
    for (const Case& c : cases) {
        const fs::path movie = writeFqc(dir_ / (std::string("shaped-") + c.name + ".mov"), 0, 1, 32, 16);
        mov::Bytes moov = mov::testing::moov_of(movie);
        moov = mov::testing::edit_payload(moov, {"trak", "tkhd"}, [&](mov::Bytes& tkhd) {
            int at = 52;
            for (int v : {c.a, c.b, 0, c.c, c.d}) {
                mov::set32(tkhd, at, static_cast<std::uint32_t>(v * 65536));
                at += 4;
            }
        });
        if (c.hSpacing) {
            moov = mov::testing::edit_payload(moov, mov::testing::in_stbl("stsd"), [&](mov::Bytes& stsd) {
                mov::append(stsd, mov::atom("pasp", mov::words({c.hSpacing, c.vSpacing})));
                mov::set32(stsd, 8, mov::get32(stsd, 8) + 16);  // the one sample entry holds it
            });
        }
        mov::testing::replace_moov(movie, moov);

        FQCPreviewEngine engine;
        engine.open(movie);
        QVERIFY(pumpUntil([&] { return opened(engine); }));
        QVERIFY2(!engine.error(), qPrintable(engine.error().value_or(QString())));
        const QImage picture = drawnFrame(engine, QSize(240, 240));
        const QRect box = drawnBox(picture, QColor(9, 10, 13));
        QVERIFY2(std::abs(ratio(box.size()) / c.shown - 1) < 0.02,
                 qPrintable(QStringLiteral("%1: %2x%3").arg(c.name).arg(box.width()).arg(box.height())));
        // Turned and mirrored as a picture under the same matrix.
        QImage stored(32, 16, QImage::Format_RGB32);
        stored.fill(Qt::black);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) stored.setPixelColor(x, y, Qt::red);
        const QImage expected = stored.transformed(QTransform(c.a, c.b, c.c, c.d, 0, 0));
        for (const double fx : {0.25, 0.75}) {
            for (const double fy : {0.25, 0.75}) {
                const bool red = expected.pixelColor(int(fx * expected.width()), int(fy * expected.height())).red() > 128;
                const QColor got = picture.pixelColor(box.x() + int(fx * box.width()), box.y() + int(fy * box.height()));
                QVERIFY2((got.red() > 200 && got.green() < 60) == red,
                         qPrintable(QStringLiteral("%1 at %2,%3").arg(c.name).arg(fx).arg(fy)));
            }
        }
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    PreviewsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "previews_test.moc"
