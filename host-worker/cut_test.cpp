// host-worker on movies whose file was cut off: a last sound sample that the end of the file cut
// short is dropped and the rest converts, copied or re-encoded; damage inside the sound is still
// refused; a sound stream without a sample is no track.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host-worker/convert_testing.hpp"
#include "testing/cut_movies.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

fqc::testing::CommandRun convert(const fs::path& source, const fs::path& output, const std::string& codec) {
    return host_worker::testing::hostWorker({source, output, "prores-proxy", R"({"audioCodec":")" + codec + R"("})"});
}

TEST(ConvertCutOff, ALastSoundSampleCutShortIsDroppedAndTheRestConverts) {
    TempDir dir;
    const auto& sources = fqc::testing::cut_off_sources;
    for (const auto& movie : fqc::testing::cut_off_movies(dir.path(), sources, 3)) {
        SCOPED_TRACE(movie.name);
        // Every re-encoding reads the sound alike: the first source tries them all.
        const bool first = movie.whole.filename() == sources[0].file;
        for (const std::string codec : {"copy", "aac", "pcm", "alac"}) {
            if (!first && (codec == "pcm" || codec == "alac")) continue;
            SCOPED_TRACE(codec);
            const fs::path output = movie.cut.string() + "." + codec + ".mov";
            const auto run = convert(movie.cut, output, codec);
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(fqc::testing::sound_faults(output, movie, codec == "copy"), "");
        }
    }
}

TEST(ConvertCutOff, DamageInsideTheSoundIsStillRefused) {
    TempDir dir;
    const fs::path whole = dir / "whole.ts", source = dir / "lost.ts", output = dir / "out.mov";
    fqc::testing::write_audio_tail_movie(whole, "-c:v libx264", "-c:a aac");
    const auto sound = fqc::testing::sound_packets(whole);
    ASSERT_GT(sound.size(), 10u);
    // One packet of sound lost in the middle: its samples are no longer whole, and others follow.
    fqc::testing::write_without_packets(whole, {sound[sound.size() / 2]}, source);
    ASSERT_FALSE(fqc::testing::decoded_audio_seconds(source, true));
    const auto run = convert(source, output, "aac");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Cannot decode the audio"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(output));
}

// The stream's table still names the sound, as a recording cut off before its first sound, or a
// broadcast's silent channel, leaves it.
TEST(ConvertCutOff, ASoundStreamWithoutASampleIsNoTrack) {
    TempDir dir;
    const fs::path whole = dir / "whole.ts", source = dir / "silent.ts";
    fqc::testing::write_audio_tail_movie(whole, "-c:v libx264", "-c:a aac");
    fqc::testing::write_without_packets(whole, fqc::testing::sound_packets(whole), source);

    const auto probed = fqc::testing::run_shell("'" HOST_WORKER_PATH "' probe " + fqc::testing::shell_quoted(source));
    EXPECT_EQ(probed.status, 0) << probed.out;
    EXPECT_EQ(probed.out.find("audio"), std::string::npos) << probed.out;
    for (const std::string codec : {"copy", "aac"}) {
        SCOPED_TRACE(codec);
        const fs::path output = dir / (codec + ".mov");
        const auto run = convert(source, output, codec);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(fqc::testing::run_command("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                            fqc::testing::shell_quoted(output)),
                  "video\n");
    }
}

}  // namespace
