// Files added to the list are described by the bundled workers; the codec line of a job's
// detail is what they name the codec, whatever container holds it.

#include <QTest>

#include "Framequill_Converter/model/converter_model.hpp"
#include "Framequill_Converter/model/posix_process.hpp"
#include "testing/fixtures.hpp"

using namespace converter;
namespace fs = std::filesystem;

class SourceProbeTest : public QObject {
    Q_OBJECT
private slots:
    void codecLineNamesTheCodecInAnyContainer();
};

void SourceProbeTest::codecLineNamesTheCodecInAnyContainer() {
    const fs::path resources = FQC_APP_BUNDLE_PATH "/Contents/Resources";
    // A worker that always fails, so host-worker answers every probe.
    const fs::path refusing = "/bin/false";
    fqc::testing::TempDir dir;
    struct Case {
        const char* file;
        const char* video_codec;
        const char* codec;
    } cases[] = {
        {"h264.ts", "-c:v libx264", "avc1"},
        {"h264.mkv", "-c:v libx264", "avc1"},
        {"h264.avi", "-c:v libx264", "avc1"},
        {"mpeg2.mpg", "-c:v mpeg2video", "m2v1"},
        {"theora.ogv", "-c:v libtheora", "theora"},
    };
    PosixProcessLauncher launcher;
    for (const Case& c : cases) {
        fqc::testing::write_transport_stream(dir / c.file, {.frames = 3, .video_codec = c.video_codec});
        for (const fs::path& first : {resources / "fqc-worker", refusing}) {
            const auto summary = probeSource(launcher, first, resources / "host-worker", dir / c.file);
            QVERIFY(summary.has_value());
            const std::string& detail = summary->detail;
            const std::string expected = std::string("\n") + c.codec;
            QVERIFY2(detail.starts_with("64 \u00D7 48 \u00B7 29.97 fps") && detail.ends_with(expected),
                     (std::string(c.file) + " through " + first.string() + ": " + detail).c_str());
        }
    }
}

QTEST_GUILESS_MAIN(SourceProbeTest)
#include "source_probe_test.moc"
