// The sound of a movie whose file was cut off, as the audio export copies it for an FQC movie:
// a last sample that the end of the file cut short is left out, and what stays reads back whole;
// a sound track of which the file holds no sample at all is no track.
#include <gtest/gtest.h>

#include "native_source/native_source.hpp"
#include "testing/cut_movies.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

TEST(CutAudio, TheExportLeavesOutALastSampleCutShort) {
    TempDir dir;
    for (const auto& movie : fqc::testing::cut_off_movies(dir.path(), fqc::testing::cut_off_sources, 3)) {
        SCOPED_TRACE(movie.name);
        const fs::path companion = movie.cut.string() + ".audio.mov";
        const auto exported = fqc::native_source::export_audio(movie.cut.string(), companion.string());
        ASSERT_TRUE(exported) << exported.error().message;
        EXPECT_EQ(fqc::testing::sound_faults(companion, movie, true), "");
    }
}

// A transport stream without the packets of its sound: its table still names the sound stream, as
// a recording cut off before its first sound, or a broadcast's silent channel, leaves it.
TEST(CutAudio, ASoundStreamWithoutASampleIsNoTrack) {
    TempDir dir;
    const fs::path whole = dir / "whole.ts", source = dir / "silent.ts";
    fqc::testing::write_audio_tail_movie(whole, "-c:v libx264", "-c:a aac");
    fqc::testing::write_without_packets(whole, fqc::testing::sound_packets(whole), source);

    const auto probed = fqc::native_source::probe(source.string());
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ((*probed)["streams"].size(), 1u) << probed->dump();
    const auto exported = fqc::native_source::export_audio(source.string(), (dir / "companion.mov").string());
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().message, "No audio tracks to export");
}

}  // namespace
