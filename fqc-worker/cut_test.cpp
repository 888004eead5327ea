// fqc-worker on movies whose file was cut off: a last sound sample that the end of the file cut
// short is left out of the FQC movie's sound and the rest converts; a sound stream without a
// sample is no track.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fqc-worker/convert_testing.hpp"
#include "testing/cut_movies.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

TEST(FqcCutOff, ALastSoundSampleCutShortIsLeftOutAndTheRestConverts) {
    TempDir dir;
    // A transport stream and an MP4, their pictures from 0 on.
    const fqc::testing::CutOffSource sources[] = {fqc::testing::cut_off_sources[0], fqc::testing::cut_off_sources[5]};
    for (const auto& movie : fqc::testing::cut_off_movies(dir.path(), sources, 3)) {
        SCOPED_TRACE(movie.name);
        const fs::path output = movie.cut.string() + ".fqc.mov";
        const auto run = fqc_worker::testing::convert(movie.cut, output);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(fqc::testing::sound_faults(output, movie, true), "");
    }
}

// The stream's table still names the sound, as a recording cut off before its first sound, or a
// broadcast's silent channel, leaves it.
TEST(FqcCutOff, ASoundStreamWithoutASampleIsNoTrack) {
    TempDir dir;
    const fs::path whole = dir / "whole.ts", source = dir / "silent.ts", output = dir / "out.mov";
    fqc::testing::write_audio_tail_movie(whole, "-c:v libx264", "-c:a aac");
    fqc::testing::write_without_packets(whole, fqc::testing::sound_packets(whole), source);

    const auto run = fqc_worker::testing::convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(fqc::testing::run_command("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                        fqc::testing::shell_quoted(output)),
              "video\n");
}

}  // namespace
