// Where the writer and the export session may save: a name that holds something is taken,
// and a name the system cannot look up is reported as what it is, not as taken.

#include <gtest/gtest.h>

#include <fstream>
#include <semaphore>

#include "platform/av/asset.hpp"
#include "platform/av/asset_writer.hpp"
#include "platform/av/export_session.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

// Each case asks both the movie writer and a passthrough export session to save at one name, so
// the two must agree on which names are taken and what the message says.
TEST(SaveDestination, WriterAndExportSessionTellTakenFromUnusable) {
    TempDir dir;
    const fs::path source = dir / "source.mov";
    // A clip with video and one audio track gives the export session real samples to copy.
    fqc::testing::write_clip(source, fqc::testing::ClipSpec{fqc::testing::VideoSpec{}, {fqc::testing::AudioSpec{}}});
    // The contents "keep" are read back at the end to show that no case wrote over this file.
    std::ofstream(dir / "file.mov") << "keep";
    // The link points at a name that does not exist, so it holds something even though nothing
    // lies behind it.
    fs::create_symlink(dir / "nowhere.mov", dir / "dangling.mov");
    // Three hundred characters plus the extension is too long for a single name, so the system's
    // own message is expected rather than the taken message.
    const std::string long_name = std::string(300, 'x') + ".mov";

    struct Expected {
        const char* what;
        fs::path name;
        long code;                // 0: accepted
        std::string description;  // after "Cannot save the movie: " / "Cannot save the export: "
    };
    const Expected cases[] = {
        {"free", "free.mov", 0, ""},
        {"file", "file.mov", av::file_already_exists, "a file already exists at its location"},
        {"dangling link", "dangling.mov", av::file_already_exists, "a file already exists at its location"},
        {"name past the limit", long_name, av::unknown_error, "File name too long"},
    };

    auto asset = av::Asset::open(source);
    // The composition holds only the source's audio tracks, each placed at its own start time.
    auto composition = std::make_shared<av::MutableComposition>();
    for (const av::Track* t : asset->tracks(av::MediaType::audio)) {
        auto& into = composition->add_mutable_track(av::MediaType::audio);
        ASSERT_TRUE(composition->insert_time_range(into, t->time_range, *asset, *t, t->time_range.start));
    }

    for (const Expected& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = av::AssetWriter::create(dir / c.name, av::WriterFileType::quicktime_movie);
        if (c.code == 0) {
            EXPECT_TRUE(writer) << writer.error().description;
        } else {
            ASSERT_FALSE(writer);
            EXPECT_EQ(writer.error().code, c.code);
            EXPECT_EQ(writer.error().description, "Cannot save the movie: " + c.description);
        }

        auto session = av::ExportSession::create(composition, av::ExportPreset::passthrough);
        // A free, prefixed name is set first; for a taken name it is replaced below, and the
        // over-long name stays too long with the prefix.
        session->set_output(dir / ("export-" + c.name.string()), av::FileType::quicktime_movie);
        if (c.code == av::file_already_exists) session->set_output(dir / c.name, av::FileType::quicktime_movie);
        // The completion handler releases the semaphore, so the status is read only after the
        // export has finished.
        std::binary_semaphore done(0);
        session->export_asynchronously([&] { done.release(); });
        done.acquire();
        if (c.code == 0) {
            EXPECT_EQ(session->status(), av::ExportStatus::completed);
        } else {
            EXPECT_EQ(session->status(), av::ExportStatus::failed);
            ASSERT_TRUE(session->error());
            EXPECT_EQ(session->error()->code, c.code == av::file_already_exists ? c.code : av::unknown_error);
            EXPECT_EQ(session->error()->description, "Cannot save the export: " + c.description);
        }
    }
    // Nothing was written through the dangling link, nor over the file.
    EXPECT_FALSE(fs::exists(dir / "nowhere.mov"));
    std::ifstream kept(dir / "file.mov");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

}  // namespace
