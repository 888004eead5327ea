// The application as a user meets it, on a real X display (run under Xvfb): a generated
// clip is added, converted by the real fqc-worker, shown done in the queue and its FQC
// result previewed, and the setup window opened over the main window. Each step is
// photographed into the test's output folder.

#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include "Framequill_Converter/app/event_loop_testing.hpp"
#include "Framequill_Converter/app/content_view.hpp"
#include "Framequill_Converter/app/converter_delegate.hpp"
#include "Framequill_Converter/app/fqc_preview.hpp"
#include "Framequill_Converter/app/job_list.hpp"
#include "Framequill_Converter/app/media_setup.hpp"
#include "Framequill_Converter/app/movie_preview.hpp"
#include "Framequill_Converter/app/panes.hpp"
#include "Framequill_Converter/app/preview_controls.hpp"
#include "Framequill_Converter/app/theme.hpp"
#include "Framequill_Converter/app/thumbnail_cache.hpp"
#include "Framequill_Converter/model/file_url.hpp"
#include "Framequill_Converter/model/posix_process.hpp"
#include "platform/mediaext/extension_registry.hpp"
#include "testing/fixtures.hpp"

using namespace converter;
using converter::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

// Lets the window settle, then takes what the display shows of it, or of the whole screen.
void photograph(QWidget& window, const QString& name, bool wholeScreen = false) {
    pumpUntil([] { return false; }, 1);
    QPixmap shot;
    if (QScreen* screen = window.screen()) shot = screen->grabWindow(wholeScreen ? 0 : window.winId());
    if (shot.isNull()) shot = window.grab();
    fs::create_directories(FQC_SCREENSHOT_DIR);
    QVERIFY(shot.save(QStringLiteral(FQC_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void addConvertAndPreview();
};

void EndToEndTest::addConvertAndPreview() {
    fqc::testing::TempDir dir;
    fs::create_directories(dir / "root");
    qputenv("FQ_SYSTEM_ROOT", QByteArray::fromStdString((dir / "root").string()));
    // A user who has turned the media extension on: the system's frameworks decode FQC too.
    std::string error;
    QVERIFY2(mediaext::add_extension(FQC_APP_BUNDLE_PATH "/Contents/Extensions/FQCVideoDecoder.appex", &error),
             error.c_str());
    QVERIFY2(mediaext::set_enabled("com.framequill.converter.FQCVideoDecoder", true, &error), error.c_str());

    // A dusk-coloured gradient with a tone, as a camera original would arrive: ProRes 422 with PCM.
    const fs::path clip = dir / "Harbour at dusk.mov";
    fqc::testing::run_command(
        "ffmpeg -v error -f lavfi -i 'gradients=s=640x360:r=24:d=1.5:c0=0x0b1e3a:c1=0x2a9d8f:c2=0xe9c46a:"
        "c3=0xe76f51:nb_colors=4:speed=0.02' -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=1.5' "
        "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -c:a pcm_s16le -shortest '" + clip.string() + "'");

    ModelServices services{std::make_shared<PosixProcessLauncher>(), std::make_shared<QtMainQueue>(),
                           std::make_shared<ThreadTaskRunner>(8), std::make_shared<QtFilePanels>()};
    ConverterDelegate delegate(services, BundleLayout{FQC_APP_BUNDLE_PATH});
    delegate.applicationDidFinishLaunching();
    QWidget& window = *delegate.window();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ConverterModel& model = delegate.model();
    photograph(window, QStringLiteral("welcome"));

    // Added as a drop or an open would: probed by the real workers.
    delegate.open({QString::fromStdString(fileUrl(clip))});
    QCOMPARE(model.jobs().size(), 1u);
    QVERIFY(pumpUntil([&] { return model.jobs()[0].detail != readingMetadata; }, 60));
    QVERIFY2(model.jobs()[0].detail.starts_with("640 \u00D7 360 \u00B7 24.00 fps \u00B7 1.5 s"), model.jobs()[0].detail.c_str());
    QVERIFY(pumpUntil([&] { return ThumbnailCache::shared().cached(clip).has_value(); }, 60));
    QVERIFY(pumpUntil([&] {
        const MoviePreview* movie = delegate.content()->preview()->moviePreview();
        return movie && !movie->frameView()->frame().isNull();
    }, 60));
    model.setTab("Convert");
    photograph(window, QStringLiteral("convert"));
    model.setTab("View");
    photograph(window, QStringLiteral("view"));

    // Converted by the real fqc-worker, followed on the queue.
    model.startBatch(false);
    QCOMPARE(model.tab(), std::string("Queue"));
    QVERIFY(pumpUntil([&] { return !model.running(); }, 240));
    const Job done = model.jobs()[0];
    QVERIFY2(done.state == "Done", (done.state + ": " + done.detail).c_str());
    QCOMPARE(done.progress, 100.0);
    QVERIFY(fs::exists(done.output));
    const std::vector<QueueCard*> cards = delegate.content()->queue()->cards();
    QCOMPARE(cards.size(), 1u);
    QVERIFY(cards[0]->viewResult()->isVisible());
    photograph(window, QStringLiteral("queue"));

    // More takes of the evening fill the list beyond what it shows.
    QStringList takes;
    for (int take = 2; take <= 9; ++take) {
        const fs::path copy = dir / ("Harbour at dusk, take " + std::to_string(take) + ".mov");
        fs::copy_file(clip, copy);
        takes << QString::fromStdString(fileUrl(copy));
    }
    delegate.open(takes);
    QCOMPARE(model.jobs().size(), 9u);
    JobListView* list = delegate.content()->jobList()->list();
    auto rowShown = [&](std::size_t row) {
        return list->viewport()->rect().contains(list->visualRect(list->model()->index(static_cast<int>(row), 0)));
    };
    QVERIFY(pumpUntil([&] { return std::ranges::none_of(model.jobs(), [](const Job& job) { return job.detail == readingMetadata; }); }, 120));
    list->scrollToTop();

    // "View result" adds the FQC movie, selected and scrolled to; once probed it plays in the FQC preview.
    QTest::mouseClick(cards[0]->viewResult(), Qt::LeftButton);
    QCOMPARE(model.tab(), std::string("View"));
    QCOMPARE(model.jobs().size(), 10u);
    const std::size_t result = 9;
    QVERIFY(list->verticalScrollBar()->maximum() > 0);
    QVERIFY(pumpUntil([&] { return model.jobs()[result].isFQC; }, 60));
    QVERIFY(rowShown(result));
    QCOMPARE(model.jobs()[result].state, std::string("Preview only"));
    FQCPreview* preview = nullptr;
    QVERIFY(pumpUntil([&] {
        preview = delegate.content()->preview()->fqcPreview();
        return preview && preview->engine().hasFrame() && !preview->frameView()->frame().isNull();
    }, 60));
    QVERIFY(!preview->engine().error());
    QCOMPARE(preview->engine().info().frames, 36u);
    QVERIFY(preview->controls()->playButton()->isEnabled());
    const QImage shown = preview->frameView()->frame();
    const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    QVERIFY2(middle != QColor::fromRgbF(0.035f, 0.04f, 0.05f), qPrintable(middle.name()));
    // Through the enabled extension the result has its still in the list, like any movie.
    QVERIFY(pumpUntil([&] { return ThumbnailCache::shared().cached(done.output).has_value(); }, 60));
    photograph(window, QStringLiteral("view-result"));

    model.setTab("Convert");
    photograph(window, QStringLiteral("convert-result"));

    // The setup window comes over the middle of the main window; Return presses its last button.
    delegate.showMediaSetup();
    QWidget* setup = MediaSetup::shared().window();
    QVERIFY(QTest::qWaitForWindowExposed(setup));
    QVERIFY(pumpUntil([] { return !MediaSetup::shared().busy(); }, 30));
    photograph(window, QStringLiteral("media-setup"), true);
    const QPoint off = setup->frameGeometry().center() - window.frameGeometry().center();
    QVERIFY2(off.manhattanLength() <= 40, qPrintable(QStringLiteral("%1, %2").arg(off.x()).arg(off.y())));
    QApplication::setActiveWindow(setup);
    QVERIFY(QTest::qWaitForWindowActive(setup));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : setup, Qt::Key_Return);
    QVERIFY(pumpUntil([&] { return !setup->isVisible(); }, 5));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Framequill"));
    QApplication::setApplicationName(QStringLiteral("Framequill Converter Tests"));
    ui::applyTheme(app);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "end_to_end_test.moc"
