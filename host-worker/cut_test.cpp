// host-worker on movies whose file was cut off or holds what no picture comes of: a last sound
// sample that the end of the file cut short is dropped and the rest converts, copied or re-encoded;
// damage inside the sound is still refused; a sound stream without a sample is no track; and a
// video stream whose samples hold runs of units that yield no picture is refused within bounded
// memory.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A run of host-worker: its exit status, its output and its peak resident memory.
struct Measured {
    int status = -1;
    std::string out;
    long peakKiB = 0;
};

Measured convertMeasured(const fs::path& source, const fs::path& output) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
#ifndef __SANITIZE_ADDRESS__
        // A bound that turns runaway growth into a failure instead of the machine's trouble (the
        // sanitizer reserves more address space than this).
        const rlimit limit{4ul << 30, 4ul << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        execl(HOST_WORKER_PATH, HOST_WORKER_PATH, "convert", source.c_str(), output.c_str(), "prores-proxy",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Measured run;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.out.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

// Well under a gigabyte for a 16 MiB source; the sanitizer's own bookkeeping comes on top.
#ifdef __SANITIZE_ADDRESS__
constexpr long mostKiB = 768 * 1024;
#else
constexpr long mostKiB = 512 * 1024;
#endif

TEST(ConvertPicturelessRuns, AreRefusedWithinBoundedMemory) {
    TempDir dir;
    const fs::path h264 = dir / "clip.h264", hevc = dir / "clip.hevc";
    const std::string picture = " -f lavfi -i testsrc2=s=64x48:r=25 -t 4 ";
    fqc::testing::run_command("ffmpeg -v error -y" + picture + "-c:v libx264 -bf 0 -f h264 " + fqc::testing::shell_quoted(h264));
    fqc::testing::run_command("ffmpeg -v error -y" + picture + "-c:v libx265 -x265-params log-level=none -f hevc " +
                              fqc::testing::shell_quoted(hevc));
    // Access unit delimiters, as many as fill a 16 MiB file.
    const auto delimiters = [](const std::string& unit, std::size_t beside) {
        std::string run;
        while (run.size() + unit.size() + beside <= (16u << 20)) run += unit;
        return run;
    };
    const std::string h264Delimiter("\0\0\0\1\x09\xf0", 6), hevcDelimiter("\0\0\0\1\x46\x01\x50", 7);
    const std::string stream = fqc::testing::file_bytes(h264), hevcStream = fqc::testing::file_bytes(hevc);
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        const char* message;
    };
    const std::string decoding = "Cannot decode the video: a sample holds more NAL units than a picture of its size can";
    const Case cases[] = {
        {"H.264, then delimiters", "tail.h264", stream + delimiters(h264Delimiter, stream.size()), decoding.c_str()},
        // FFmpeg's probe would decode these, and its HEVC parser split them, before a reader could.
        {"delimiters, then H.264", "head.h264", delimiters(h264Delimiter, stream.size()) + stream, "No readable video track"},
        {"HEVC, then delimiters", "tail.hevc", hevcStream + delimiters(hevcDelimiter, hevcStream.size()),
         "No readable video track"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / c.file;
        std::ofstream(source, std::ios::binary) << c.bytes;
        const Measured run = convertMeasured(source, dir / (std::string(c.file) + ".mov"));
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_LT(run.peakKiB, mostKiB);
    }
    // The same run in one sample of an MP4, which no parser gathers.
    const fs::path mp4 = dir / "tail.mp4";
    fqc::testing::run_command("ffmpeg -v fatal -y -r 25 -i " + fqc::testing::shell_quoted(dir / "tail.h264") +
                              " -c copy " + fqc::testing::shell_quoted(mp4));
    const Measured run = convertMeasured(mp4, dir / "mp4.mov");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(decoding), std::string::npos) << run.out;
    EXPECT_LT(run.peakKiB, mostKiB);
}

}  // namespace
