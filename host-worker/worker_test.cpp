#include "host-worker/worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "testing/fixtures.hpp"
#include "host-worker/options.hpp"
#include "host-worker/probe.hpp"

namespace {

using fqc::testing::AudioSpec;
using fqc::testing::ClipSpec;
using fqc::testing::TempDir;
using fqc::testing::VideoSpec;
using namespace host_worker;

struct WorkerRun {
    int status = -1;
    std::string out;
};

// Runs the built program without a shell, so every argument arrives byte for byte.
// `launcher` runs in the child just before the program starts, as a launcher's own settings
// would; a program still running after 60 s is ended by SIGALRM, so a hang fails the test.
WorkerRun runWorker(const std::vector<std::string>& args, const std::function<void()>& launcher = {}) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        std::string program = HOST_WORKER_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (launcher) launcher();
        alarm(60);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    WorkerRun run;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.out.append(buffer, std::size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string errorLine(const std::string& message) { return *serialize(errorEvent(message)) + "\n"; }

const std::string usageLine = errorLine(usage);
const std::string noVideoLine = errorLine("No readable video track");

TEST(CommandLine, ArgumentTable) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usageLine},
        {{"probe"}, usageLine},
        {{"probe", "a.mov", "b.mov"}, usageLine},
        {{"Probe", "a.mov"}, usageLine},
        {{"convert", "a.mov", "b.mov"}, usageLine},
        {{"CONVERT", "a.mov", "b.mov", "hevc"}, usageLine},
        {{"convert", "a.mov", "b.mov", "hevc", "{}", "extra"}, usageLine},
        {{"encode", "a.mov", "b.mov", "hevc"}, usageLine},
        {{"convert", "a.mov", "b.mov", "hevc"}, noVideoLine},
        {{"convert", "a.mov", "b.mov", "hevc", "{}"}, noVideoLine},
        // An array is valid JSON but no object: the defaults apply.
        {{"convert", "a.mov", "b.mov", "hap", "[1,2]"}, noVideoLine},
        {{"convert", "a.mov", "b.mov", "hap", R"({"width":1920})"}, errorLine(sizeMessage)},
        {{"convert", "a.mov", "b.mov", "hap", R"({"audioCodec":"mp3","audioEnabled":false})"}, errorLine(audioCodecMessage)},
        {{"convert", "a.mov", "b.mov", "fqc-ultra", "{}"}, errorLine("Unknown export profile")},
        {{"convert", "a.mov", "b.mov", "hap-alpha",
          R"({"width":0,"height":0,"fps":"source","preserveAlpha":true,"audioEnabled":true,"audioCodec":"copy",)"
          R"("audioBitrate":256,"audioSampleRate":48000,"audioBitDepth":24})"},
         noVideoLine},
    };
    for (const auto& [args, line] : cases) {
        const WorkerRun run = runWorker(args);
        EXPECT_EQ(run.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(run.out, line) << testing::PrintToString(args);
    }
}

TEST(CommandLine, OptionsThatAreNotJson) {
    for (const char* text : {"{", "", "3", "\"text\"", "{\"a\":1,}", "{\"a\":\"\xff\"}"}) {
        const WorkerRun run = runWorker({"convert", "a.mov", "b.mov", "hevc", text});
        EXPECT_EQ(run.status, 1) << text;
        // The JSON library's own account, under a domain of ours, never another platform's.
        EXPECT_EQ(run.out.rfind(R"({"event":"error","message":")", 0), 0u) << run.out;
        EXPECT_NE(run.out.find(" [JSONParserErrorDomain "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("NSCocoa"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line only";
    }
    EXPECT_TRUE(parseOptionsArgument("[]")->empty());
    EXPECT_EQ(parseOptionsArgument(R"({"fps":"25"})")->at("fps"), "25");
}

std::string probeLine(const std::string& path) {
    const WorkerRun run = runWorker({"probe", path});
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
}

TEST(Probe, DescribesVideoAndEveryAudioTrack) {
    TempDir dir;
    VideoSpec video;
    video.encoder = "libx264";
    video.pix_fmt = "yuv420p";
    video.width = 64;
    video.height = 48;
    video.timescale = 30000;
    video.frame_duration = 1001;
    video.frames = 6;
    ClipSpec spec{video, {AudioSpec{"pcm_s16le", 48000, 2, 0.2, 440}, AudioSpec{"aac", 44100, 1, 0.2, 880},
                          AudioSpec{"pcm_s24le", 96000, 6, 0.2, 220}}};
    fqc::testing::write_clip(dir / "clip.mov", spec);

    EXPECT_EQ(probeLine((dir / "clip.mov").string()),
              R"({"streams":[{"codec_type":"video","codec_tag_string":"avc1","width":64,"height":48,)"
              R"("duration":"0.2002","avg_frame_rate":"30000\/1001"},)"
              R"({"codec_type":"audio","codec_tag_string":"sowt","sample_rate":48000,"channels":2,"bits":16},)"
              R"({"codec_type":"audio","codec_tag_string":"mp4a","sample_rate":44100,"channels":1,"bits":16},)"
              R"({"codec_type":"audio","codec_tag_string":"lpcm","sample_rate":96000,"channels":6,"bits":24}]})"
              "\n");

    // The tags agree with an independent reader.
    const std::string tags = fqc::testing::run_command(
        "ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + (dir / "clip.mov").string() + "'");
    EXPECT_EQ(tags, "avc1\nsowt\nmp4a\nlpcm\n");
}

TEST(Probe, VideoOnlyAndRelativePaths) {
    TempDir dir;
    VideoSpec video;
    video.width = 16;
    video.height = 8;
    video.timescale = 25;
    video.frames = 50;
    fqc::testing::write_clip(dir / "two seconds.mov", ClipSpec{video, {}});

    const std::string expected =
        R"({"streams":[{"codec_type":"video","codec_tag_string":"BGRA","width":16,"height":8,)"
        R"("duration":"2.0","avg_frame_rate":"25\/1"}]})"
        "\n";
    EXPECT_EQ(probeLine((dir / "two seconds.mov").string()), expected);

    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const WorkerRun relative = runWorker({"probe", "two seconds.mov"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative.status, 0);
    EXPECT_EQ(relative.out, expected);
}

// Every container names its tracks by the code their codec has in a QuickTime movie, never by
// its own numbering (MPEG-TS stream types, WAVE format numbers); a codec without a code by name.
TEST(Probe, TagsAreQuickTimeCodesWhateverTheContainer) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* video_codec;
        const char* audio_codec;
        const char* video;
        const char* audio;
    } cases[] = {
        {"h264.ts", "-c:v libx264", "-c:a aac", "avc1", "mp4a"},
        {"h264.mkv", "-c:v libx264", "-c:a ac3", "avc1", "ac-3"},
        {"h264.avi", "-c:v libx264", "-c:a pcm_s16le", "avc1", "sowt"},
        {"hevc.ts", "-c:v libx265 -x265-params log-level=error", "-c:a mp2", "hvc1", ".mp2"},
        {"mpeg2.mpg", "-c:v mpeg2video", "-c:a mp2", "m2v1", ".mp2"},
        {"mpeg4.avi", "-c:v mpeg4", "-c:a libmp3lame", "mp4v", ".mp3"},
        {"theora.ogv", "-c:v libtheora", "-c:a libvorbis", "theora", "vorbis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fqc::testing::write_transport_stream(
            dir / c.file, {.frames = 3, .audio_delay = 0.0, .video_codec = c.video_codec, .audio_codec = c.audio_codec});
        const auto streams = nlohmann::json::parse(probeLine((dir / c.file).string())).at("streams");
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].at("codec_tag_string"), c.video);
        EXPECT_EQ(streams[1].at("codec_tag_string"), c.audio);
    }
}

TEST(Probe, NoVideoTrack) {
    TempDir dir;
    fqc::testing::write_clip(dir / "sound.mov", ClipSpec{std::nullopt, {AudioSpec{}}});
    {
        std::ofstream junk(dir / "junk.mov", std::ios::binary);
        junk << "this is not a movie";
    }
    for (const auto& path : {dir / "sound.mov", dir / "junk.mov", dir / "missing.mov", dir.path()}) {
        const WorkerRun run = runWorker({"probe", path.string()});
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.out, errorLine("No readable video track")) << path;
    }
}

// Format descriptions the fixture writers cannot produce.
TEST(Probe, EntriesFromFormatDescriptions) {
    av::Track audio;
    audio.media_type = av::MediaType::audio;
    av::FormatDescription plain;
    plain.media_type = av::MediaType::audio;
    plain.media_subtype = av::fourcc("abcd");
    audio.format_descriptions.push_back(plain);
    EXPECT_EQ(serialize(audioEntry(audio)), R"({"codec_type":"audio","codec_tag_string":"abcd"})");

    av::Track video;
    video.media_type = av::MediaType::video;
    av::FormatDescription picture;
    picture.media_type = av::MediaType::video;
    picture.media_subtype = 0xff414243;
    picture.dimensions = {8, 4};
    video.format_descriptions.push_back(picture);
    video.min_frame_duration = av::Time::make(0, 600);
    EXPECT_EQ(serialize(videoEntry(video)),
              R"({"codec_type":"video","codec_tag_string":"unknown","width":8,"height":4,)"
              R"("duration":"nan","avg_frame_rate":"600\/1"})");

    const auto described = [](av::FourCC code, std::optional<std::string> name) {
        av::FormatDescription format;
        format.media_subtype = code;
        format.extensions.format_name = std::move(name);
        return codecTagString(format);
    };
    EXPECT_EQ(described(av::fourcc("ap4h"), "prores"), "ap4h");
    EXPECT_EQ(described(av::fourcc("a/b "), std::nullopt), "a/b ");
    // A code with control characters, or none, is named by its format.
    EXPECT_EQ(described(0x1b000000, "h264"), "h264");
    EXPECT_EQ(described(0, "theora"), "theora");
    EXPECT_EQ(described(av::fourcc("ms\x00\x11"), std::nullopt), "unknown");
    EXPECT_EQ(av::rate_text(av::Time::make(1001, 30000)), "30000/1001");
    EXPECT_EQ(av::rate_text(av::Time::make(512, 12800)), "25/1");
    EXPECT_EQ(av::rate_text(av::Time::invalid()), "0/1");
}

// A cancellation request does not stop a probe, but a probe that then fails reports the
// cancellation's status.
TEST(Signals, ProbeFailureAfterSigtermExitsWith130) {
    TempDir dir;
    cancelled.store(0);
    installCancelHandlers();
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(cancelled.load(), 1);

    VideoSpec video;
    fqc::testing::write_clip(dir / "clip.mov", ClipSpec{video, {}});
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dispatch({"host-worker", "probe", (dir / "clip.mov").string()}).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 12), R"({"streams":[)");

    testing::internal::CaptureStdout();
    const int status = exitStatus(dispatch({"host-worker", "probe", (dir / "missing.mov").string()}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 130);
    EXPECT_EQ(out, errorLine("No readable video track"));

    ASSERT_EQ(raise(SIGINT), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(exitStatus(dispatch({"host-worker", "convert", "a", "b", "hevc"})), 130);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), noVideoLine);

    cancelled.store(0);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

// A SIGTERM already pending when the program starts (the launcher had it blocked) reaches
// the handler: the probe still runs, and one that fails exits with 130.
TEST(Signals, ProgramProbeWithSigtermPendingAtStart) {
    TempDir dir;
    fqc::testing::write_clip(dir / "clip.mov", ClipSpec{VideoSpec{}, {}});
    const auto pending = [] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        raise(SIGTERM);
    };
    const WorkerRun missing = runWorker({"probe", (dir / "missing.mov").string()}, pending);
    EXPECT_EQ(missing.status, 130);
    EXPECT_EQ(missing.out, errorLine("No readable video track"));
    const WorkerRun probed = runWorker({"probe", (dir / "clip.mov").string()}, pending);
    EXPECT_EQ(probed.status, 0);
    EXPECT_EQ(probed.out.substr(0, 12), R"({"streams":[)");
}

// SIGHUP cancels like SIGTERM; a SIGINT or SIGHUP that the launcher ignored stays ignored;
// SIGXFSZ is ignored so that a write past the file-size limit fails instead.
TEST(Signals, HandlerTable) {
    struct sigaction saved[4];
    const int kinds[4] = {SIGTERM, SIGHUP, SIGINT, SIGXFSZ};
    for (int i = 0; i < 4; ++i) sigaction(kinds[i], nullptr, &saved[i]);
    const auto handler = [](int signal) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        return now.sa_handler;
    };

    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    installCancelHandlers();
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) EXPECT_EQ(handler(signal), &handleCancelSignal) << strsignal(signal);
    EXPECT_EQ(handler(SIGXFSZ), SIG_IGN);
    cancelled.store(0);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(cancelled.load(), 1);

    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    installCancelHandlers();
    EXPECT_EQ(handler(SIGINT), SIG_IGN);
    EXPECT_EQ(handler(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler(SIGTERM), &handleCancelSignal);

    cancelled.store(0);
    for (int i = 0; i < 4; ++i) sigaction(kinds[i], &saved[i], nullptr);
}

// Sources that would block in open() or read without end are refused at once.
TEST(Probe, NonRegularSourcesAreRefused) {
    TempDir dir;
    const auto fifo = dir / "source.mov";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& source : {fifo.string(), std::string("/dev/zero")}) {
        const WorkerRun probed = runWorker({"probe", source});
        EXPECT_EQ(probed.status, 1) << source;
        EXPECT_EQ(probed.out, errorLine("Source is not a regular file")) << source;
        const WorkerRun converted = runWorker({"convert", source, (dir / "out.mov").string(), "hevc"});
        EXPECT_EQ(converted.status, 1) << source;
        EXPECT_EQ(converted.out, errorLine("Source is not a regular file")) << source;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
}

}  // namespace
