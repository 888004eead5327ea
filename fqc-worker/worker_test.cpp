/*
 * Tests the worker's helpers directly and the built program as a child process. The helper tests
 * pin the exact event lines, profile ids, temporary names, the free-name search and the
 * non-replacing publish. The program tests go through run_worker, which forks, applies
 * environment, limits and launcher settings, runs FQC_WORKER_PATH and parses each standard-output
 * line as JSON, optionally sending a signal at a chosen line. Most program tests then check the
 * exit status, the last event's message, whether the output exists and, through leftovers, that no
 * dot-file stays in the folder. Sources come from the fixtures' clip writer, the ffmpeg tool or
 * the SDK export encoder; outputs are read back with the worker's probe command, ffprobe or the
 * mov reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/fixtures.hpp"
#include "fqc.h"
#include "framequill_bytes/utf8.hpp"
#include "framequill_encode/convert.hpp"
#include "framequill_codec/frame.hpp"
#include "framequill_mov/reader.hpp"
#include "fqc-worker/worker.hpp"

namespace {

using nlohmann::json;
using fqc::testing::TempDir;

// The dot-files of a folder: temporary movies and audio parts.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
    // Any name starting with "." counts, so a test folder must hold no dot-file of its own; names
    // come in directory order, unsorted, and callers sort them when comparing lists.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) names.push_back(name);
    }
    return names;
}

// The float percent is widened to double before printing, so 47.3f comes out as 47.29999923706055;
// complete's percent is the integer 100, while progress percents always print with a decimal
// point.
TEST(Worker, EventLinesByteForByte) {
    EXPECT_EQ(fqc_worker::progress_event(0.0f, 0.25).dump(), R"({"event":"progress","percent":0.0,"seconds":0.25})");
    EXPECT_EQ(fqc_worker::progress_event(12.5f, 1.0).dump(), R"({"event":"progress","percent":12.5,"seconds":1.0})");
    EXPECT_EQ(fqc_worker::progress_event(47.3f, 2.0).dump(),
              R"({"event":"progress","percent":47.29999923706055,"seconds":2.0})");
    EXPECT_EQ(fqc_worker::complete_event(3.5).dump(), R"({"event":"complete","percent":100,"seconds":3.5})");
    EXPECT_EQ(fqc_worker::error_event("Output already exists").dump(),
              R"({"event":"error","message":"Output already exists"})");
}

TEST(Worker, EventTextIsTheWireForm) {
    // Each case pairs a value with its exact wire text. The \xff case shows invalid UTF-8 in a
    // message replaced by the three bytes of U+FFFD, and the last case shows object keys written
    // in sorted order with nested negatives and nulls kept.
    const std::pair<json, std::string> cases[] = {
        {fqc_worker::progress_event(0.0f, 0.25), R"({"event":"progress","percent":0.0,"seconds":0.25})"},
        {fqc_worker::progress_event(47.3f, 2.0), R"({"event":"progress","percent":47.29999923706055,"seconds":2.0})"},
        // Two 16-digit forms read back to this float; the nearer-to-even one is written.
        {fqc_worker::progress_event(74.899078369140625f, 1.0),
         R"({"event":"progress","percent":74.89907836914062,"seconds":1.0})"},
        {fqc_worker::progress_event(99.0f, 12.0), R"({"event":"progress","percent":99.0,"seconds":12.0})"},
        {fqc_worker::complete_event(3.5), R"({"event":"complete","percent":100,"seconds":3.5})"},
        {fqc_worker::error_event("Bad \xff name"), "{\"event\":\"error\",\"message\":\"Bad \xEF\xBF\xBD name\"}"},
        {json{{"width", 40}, {"fqc", true}, {"fps", 30000.0 / 1001.0}, {"duration", 2.0},
              {"streams", json::array({json{{"z", "a/b"}, {"a", -1}}, nullptr})}},
         R"({"duration":2.0,"fps":29.97002997002997,"fqc":true,"streams":[{"a":-1,"z":"a/b"},null],"width":40})"},
    };
    // event_text is compared byte for byte, unlike the dump() checks above, which covers the
    // float, sorting and UTF-8 rules of the wire form.
    for (const auto& [value, text] : cases) EXPECT_EQ(fqc_worker::event_text(value), text);

    // 2'500'000'000 ns is 2 whole seconds plus 500'000'000 ns, giving exactly 2.5.
    EXPECT_EQ(fqc_worker::elapsed_seconds(std::chrono::nanoseconds(2'500'000'000)), 2.5);
    // Whole seconds plus the fraction, not the nanosecond count over 1e9.
    EXPECT_EQ(fqc_worker::elapsed_seconds(std::chrono::nanoseconds(1'000'095'866)), 1.0 + 95866 / 1e9);
    // Dividing the whole count 1'000'095'866 by 1e9 rounds to a different double than 1.0 + 95866
    // / 1e9, so inequality here proves the split form is used.
    EXPECT_NE(fqc_worker::elapsed_seconds(std::chrono::nanoseconds(1'000'095'866)), 1'000'095'866 / 1e9);
}

TEST(Worker, ProfilesAndTemporaryNames) {
    // Only exact lowercase ids map: standard, high and high10 give 0, 1 and 3, while a trailing
    // space or a different case gives no number.
    EXPECT_EQ(fqc_worker::profile_number("fqc-standard"), 0u);
    EXPECT_EQ(fqc_worker::profile_number("fqc-high"), 1u);
    EXPECT_EQ(fqc_worker::profile_number("fqc-high10"), 3u);
    EXPECT_EQ(fqc_worker::profile_number("fqc-standard "), std::nullopt);
    EXPECT_EQ(fqc_worker::profile_number("FQC-high"), std::nullopt);

    // The pid is part of the name, so runs with pids 4242 and 4243 get different temporaries
    // beside the same output.
    EXPECT_EQ(fqc_worker::temporary_movie("/a/b/Clip.mov", 4242), "/a/b/.Clip.mov.4242.part.mov");
    EXPECT_EQ(fqc_worker::temporary_movie("Clip.mov", 7), ".Clip.mov.7.part.mov");
    EXPECT_EQ(fqc_worker::temporary_movie("/a/b/Clip.mov", 4243), "/a/b/.Clip.mov.4243.part.mov");
    // An output name that is not valid UTF-8 is carried into the temporary with its bad byte
    // replaced by U+FFFD.
    EXPECT_EQ(fqc_worker::temporary_movie("/a/b/\xff.mov", 1), "/a/b/.\xEF\xBF\xBD.mov.1.part.mov");
    // A root and a path ending in ".." name no file, so no temporary path is formed at all.
    EXPECT_EQ(fqc_worker::temporary_movie("/", 1), std::nullopt);
    EXPECT_EQ(fqc_worker::temporary_movie("/a/..", 1), std::nullopt);
    // A variant above 0 is appended after the pid with a dash, here ".1-2".
    EXPECT_EQ(fqc_worker::temporary_movie("/a/b/Clip.mov", 1, 2), "/a/b/.Clip.mov.1-2.part.mov");
    EXPECT_EQ(fqc_worker::os_error(17), "File exists (os error 17)");

    // The longest name a folder takes is cut between characters, keeping the unique part
    // whole, so the audio part repeats the movie's name whole and still fits.
    const std::string longest = fqc::testing::cjk_file_name(255);
    // With pid 4194304 and variant 9999 the unique tail ".4194304-9999.part.mov" is 22 bytes; the
    // head taken from "." plus the 255-byte name must shrink so that the audio name, which adds a
    // leading "." and ".audio.part", still fits.
    const auto movie = fqc_worker::temporary_movie("/a/" + longest, 4194304, 9999);
    ASSERT_TRUE(movie);
    const std::string name = movie->filename().string();
    const std::string tail = ".4194304-9999.part.mov";
    ASSERT_TRUE(name.ends_with(tail)) << name;
    // The part before the tail must be a prefix of "." + longest, so the name was only cut, never
    // altered; valid_utf8 then shows the cut fell between multi-byte characters.
    EXPECT_TRUE(("." + longest).starts_with(name.substr(0, name.size() - tail.size())));
    EXPECT_TRUE(fqc::valid_utf8(name));
    EXPECT_EQ(fqc::temporary_audio_path(*movie).filename(), "." + name + ".audio.part");
    // The audio name is the longest derived name, so it is the one checked against the 255-byte
    // limit.
    EXPECT_LE(fqc::temporary_audio_path(*movie).filename().string().size(), 255u);
}

// A name is free only with its audio companion; whatever takes either (a killed run's file,
// a dangling link) is stepped around and left alone.
TEST(Worker, FreeTemporaryNames) {
    TempDir dir;
    auto folder = fqc_worker::open_folder(dir.path());
    ASSERT_TRUE(folder) << folder.error().message;
    const auto out = dir / "Clip.mov";
    // In an empty folder pid 1 with variant 0 is free, so the plain name is returned.
    EXPECT_EQ(fqc_worker::free_temporary_name(*folder, out, 1), ".Clip.mov.1.part.mov");
    // Three entries are planted: variant 0's movie name, variant 1's audio name alone, and variant
    // 2's movie name as a dangling link; the search must step past all three to variant 3.
    std::ofstream(dir / ".Clip.mov.1.part.mov") << "killed run";
    std::ofstream(dir / "..Clip.mov.1-1.part.mov.audio.part") << "killed run's audio";
    std::filesystem::create_symlink(dir / "nowhere", dir / ".Clip.mov.1-2.part.mov");
    EXPECT_EQ(fqc_worker::free_temporary_name(*folder, out, 1), ".Clip.mov.1-3.part.mov");
    // A different pid has its own names, so variant 0 is free again despite the planted files.
    EXPECT_EQ(fqc_worker::free_temporary_name(*folder, out, 2), ".Clip.mov.2.part.mov");
    // An output of ".." names no file, so the search fails with invalid_destination before
    // querying the folder.
    EXPECT_EQ(fqc_worker::free_temporary_name(*folder, dir / "..", 1).error().message, "Invalid destination");
    // The search only queries names: exactly the three planted entries remain and none was removed
    // or created.
    EXPECT_EQ(leftovers(dir.path()).size(), 3u);
}

TEST(Worker, PublishNeverReplaces) {
    TempDir dir;
    auto folder = fqc_worker::open_folder(dir.path());
    ASSERT_TRUE(folder) << folder.error().message;
    std::ofstream(dir / ".t.part.mov") << "movie";
    std::ofstream(dir / "taken.mov") << "mine";
    // Publishing onto a taken name is refused with output_exists; the temporary is removed and the
    // existing file keeps its contents.
    const auto refused = fqc_worker::publish(*folder, ".t.part.mov", "taken.mov");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Output already exists");
    EXPECT_FALSE(std::filesystem::exists(dir / ".t.part.mov"));
    std::ifstream kept(dir / "taken.mov");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");

    std::ofstream(dir / ".u.part.mov") << "movie";
    // With a free destination the temporary is moved to it and no longer exists under its own
    // name.
    ASSERT_TRUE(fqc_worker::publish(*folder, ".u.part.mov", "new.mov"));
    EXPECT_TRUE(std::filesystem::exists(dir / "new.mov"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".u.part.mov"));

    // open_folder failures carry the os_error text, here the system's no-such-file error.
    EXPECT_EQ(fqc_worker::open_folder(dir / "missing").error().message,
              "No such file or directory (os error 2)");
}

// The built program, run as the application runs it.
struct Ran {
    // The child's exit code, or 1000 plus the signal number when a signal ended it, so the two
    // never collide.
    int status = -1;
    // One parsed JSON value per newline-terminated line; raw holds every byte read, including any
    // tail without a newline.
    std::vector<json> lines;
    std::string raw;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env{};
    // Applied in the child as both soft and hard RLIMIT_FSIZE; the default leaves the inherited
    // limit untouched.
    rlim_t file_size_limit = RLIM_INFINITY;
    // Called with each line as it arrives; returning true sends `signal`.
    std::function<bool(const json&)> terminate_when{};
    int signal = SIGTERM;
    // Runs in the child just before the program starts, as a launcher's own settings would.
    std::function<void()> launcher{};
    // A program still running after this long is ended by SIGALRM, so a hang fails the test.
    unsigned time_limit = 300;
    // A program that runs the worker with the arguments after it (unshare); the signal then
    // goes to the whole process group.
    std::vector<std::string> wrapper{};
};

// Forks, sets up the child and runs the worker (or the wrapper) with standard output on a pipe;
// the parent reads until end of file, splits and parses lines, optionally signals once, then waits
// and folds the wait status into Ran::status.
Ran run_worker(const std::vector<std::string>& args, const RunOptions& options = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    // The child's standard output becomes the pipe's write end; both original descriptors are
    // closed so the parent sees end of file once the worker and anything it started have exited.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // Existing values are overwritten, so a case can replace a variable inherited from the
        // test's own environment.
        for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
        if (options.file_size_limit != RLIM_INFINITY) {
            rlimit limit{options.file_size_limit, options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // The launcher runs after environment and limits but before the alarm and exec, so ignored
        // or blocked signals and a changed working directory carry into the program.
        if (options.launcher) options.launcher();
        ::alarm(options.time_limit);
        // The argument list is wrapper first, then the worker path, then the arguments; the char
        // pointers point into copy, which lives until exec replaces the process.
        std::vector<std::string> copy = options.wrapper;
        copy.push_back(FQC_WORKER_PATH);
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // With a wrapper the child leads a new process group, so kill(-pid) reaches both the
        // wrapper and the worker it started.
        if (!options.wrapper.empty()) ::setpgid(0, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Everything is gathered in the parent; stdin and stderr stay shared with the test process.
    Ran ran;
    std::string pending;
    char buffer[4096];
    bool signalled = false;
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // A read interrupted by a signal in the parent is retried rather than taken as the end.
        if (n < 0 && errno == EINTR) continue;
        // Zero means every writer has closed the pipe; any other error also stops reading, and the
        // wait below still collects the status.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        ran.raw.append(buffer, static_cast<std::size_t>(n));
        // Each complete line in the buffer is parsed and removed; json::parse throws on a line
        // that is not JSON, which fails the test.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            ran.lines.push_back(json::parse(pending.substr(0, end)));
            pending.erase(0, end + 1);
            // The predicate is consulted for every line until it first returns true, and the
            // signal is sent only that once.
            if (!signalled && options.terminate_when && options.terminate_when(ran.lines.back())) {
                ::kill(options.wrapper.empty() ? pid : -pid, options.signal);
                signalled = true;
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit such as 130 stays 130; a run ended by SIGKILL becomes 1000 + SIGKILL.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return ran;
}

// A 40x24 BT.709 clip with the given frame count, plus one default audio stream unless audio is
// false.
fqc::testing::ClipSpec clip(int frames = 6, bool audio = true) {
    fqc::testing::ClipSpec spec;
    spec.video->width = 40;
    spec.video->height = 24;
    spec.video->frames = frames;
    spec.video->primaries = "bt709";
    spec.video->transfer = "bt709";
    spec.video->matrix = "bt709";
    if (audio) spec.audio.push_back({});
    return spec;
}

TEST(WorkerProgram, ArgumentTable) {
    // Each wrong shape: no arguments, probe without a source, a capitalised command, convert with
    // three or five arguments, and an unknown command.
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"probe"}, {"Probe", "x.mov"}, {"convert", "a", "b"}, {"convert", "a", "b", "c", "d"},
        {"encode", "a", "b", "c"}};
    for (const auto& args : wrong) {
        const Ran ran = run_worker(args);
        EXPECT_EQ(ran.status, 1);
        ASSERT_EQ(ran.lines.size(), 1u);
        // Every wrong shape gives status 1 and exactly one line, the usage text.
        EXPECT_EQ(ran.raw, "{\"event\":\"error\",\"message\":\"Usage: fqc-worker probe SOURCE | convert SOURCE "
                           "OUTPUT.mov PROFILE\"}\n");
    }
    // The argument count is right but the profile id has a trailing space, so it is unknown.
    const Ran unknown = run_worker({"convert", "a.mov", "b.mov", "fqc-standard "});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.raw, "{\"event\":\"error\",\"message\":\"Unknown FQC profile\"}\n");
}

TEST(WorkerProgram, ConvertsEachProfileWithItsAudio) {
    TempDir dir;
    fqc::testing::write_clip(dir / "source.mov", clip());
    for (const char* profile : {"fqc-standard", "fqc-high", "fqc-high10"}) {
        const auto output = dir / (std::string(profile) + ".mov");
        const Ran ran = run_worker({"convert", (dir / "source.mov").string(), output.string(), profile});
        ASSERT_EQ(ran.status, 0) << profile << "\n" << ran.raw;
        ASSERT_GE(ran.lines.size(), 3u);
        EXPECT_EQ(ran.lines.front()["event"], "progress");
        EXPECT_EQ(ran.lines.front()["percent"], 0.0);
        // The line before complete is the 99% progress line.
        const json& finished = ran.lines[ran.lines.size() - 2];
        EXPECT_EQ(finished["percent"], 99.0);
        EXPECT_EQ(ran.lines.back()["event"], "complete");
        EXPECT_TRUE(ran.lines.back()["percent"].is_number_integer());
        // Indices 1 to size minus 3 are the progress lines after the first 0% line and before the
        // 99% line; all of them stay at or below 95.
        for (std::size_t i = 1; i + 2 < ran.lines.size(); ++i) EXPECT_LE(ran.lines[i]["percent"].get<double>(), 95.0);
        EXPECT_TRUE(std::filesystem::exists(output));
        // A finished run removes both its temporary movie and its audio part.
        EXPECT_TRUE(leftovers(dir.path()).empty());

        const Ran probed = run_worker({"probe", output.string()});
        ASSERT_EQ(probed.status, 0) << probed.raw;
        EXPECT_EQ(probed.lines.at(0)["fqc"], true);
        EXPECT_EQ(probed.lines.at(0)["frames"], 6);
        EXPECT_EQ(probed.lines.at(0)["width"], 40);

        // ffprobe lists each stream's codec type; finding both video and audio shows the source's
        // audio was carried into the output.
        const std::string streams = fqc::testing::run_command(
            "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + output.string() + "'");
        EXPECT_NE(streams.find("video"), std::string::npos) << profile;
        EXPECT_NE(streams.find("audio"), std::string::npos) << profile;
    }
}

// DXV 3 and NotchLC movies from the SDK's own export encoder, Hap from the ffmpeg tool.
void write_export(const std::filesystem::path& path, const char* code, int depth) {
    // The four-character code is packed big-endian, first character in the top byte, into the
    // number the export encoder takes.
    const std::uint32_t number = (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
    const FqcInfo info{.width = 32, .height = 16, .fps_num = 25, .fps_den = 1, .profile = 0, .alpha_depth = 0,
                       .transfer = 1, .primaries = 1, .frames = 0};
    FqcExportEncoder* encoder = fqc_export_encoder_create(path.c_str(), number, &info);
    ASSERT_NE(encoder, nullptr) << fqc_last_error();
    // Four channels of `depth` bytes: 2048 bytes per 32x16 frame at depth 1 and 4096 at depth 2,
    // with a row stride of 32 * 4 * depth.
    std::vector<std::uint8_t> frame(32u * 16 * 4 * static_cast<std::size_t>(depth));
    for (int f = 0; f < 4; ++f) {
        // Each of the four frames gets a byte ramp shifted by 30 per frame and wrapping at 256, so
        // no two frames are alike.
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 5 + f * 30);
        ASSERT_EQ(fqc_export_encoder_frame(encoder, frame.data(), frame.size(), 32u * 4 * depth), 1) << fqc_last_error();
    }
    ASSERT_EQ(fqc_export_encoder_finish(encoder, nullptr), 1) << fqc_last_error();
    fqc_export_encoder_close(encoder);
}

TEST(WorkerProgram, ConvertsDxvHapAndNotchlcSourcesNatively) {
    TempDir dir;
    write_export(dir / "dxv.mov", "DXD3", 1);
    write_export(dir / "notch.mov", "nclc", 2);
    // 0.16 s at 25 fps is four frames, matching the four frames written to the other two sources.
    fqc::testing::run_command("ffmpeg -v error -f lavfi -i testsrc2=size=32x16:rate=25:duration=0.16 -c:v hap '" +
                              (dir / "hap.mov").string() + "'");
    for (const char* name : {"dxv", "notch", "hap"}) {
        const auto output = dir / (std::string(name) + "-fqc.mov");
        const Ran ran = run_worker({"convert", (dir / (std::string(name) + ".mov")).string(), output.string(),
                                    "fqc-high"});
        ASSERT_EQ(ran.status, 0) << name << "\n" << ran.raw;
        const Ran probed = run_worker({"probe", output.string()});
        // All three source codecs must come through with their four frames and 32-pixel width.
        EXPECT_EQ(probed.lines.at(0)["frames"], 4) << name;
        EXPECT_EQ(probed.lines.at(0)["width"], 32) << name;
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WorkerProgram, RefusalsLeaveNothingBehind) {
    TempDir dir;
    // Three frames without audio keep each refusal case short.
    fqc::testing::write_clip(dir / "source.mov", clip(3, false));
    const auto source = (dir / "source.mov").string();

    std::ofstream(dir / "taken.mov") << "keep me";
    // An existing regular file is refused before any work, and its contents stay as they were.
    const Ran existing = run_worker({"convert", source, (dir / "taken.mov").string(), "fqc-standard"});
    EXPECT_EQ(existing.status, 1);
    EXPECT_EQ(existing.raw, "{\"event\":\"error\",\"message\":\"Output already exists\"}\n");
    std::ifstream kept(dir / "taken.mov");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    // A dangling link counts as taken although nothing exists at its target.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.mov");
    const Ran dangling = run_worker({"convert", source, (dir / "dangling.mov").string(), "fqc-standard"});
    EXPECT_EQ(dangling.raw, "{\"event\":\"error\",\"message\":\"Output already exists\"}\n");

    ASSERT_EQ(run_worker({"convert", source, (dir / "first.mov").string(), "fqc-standard"}).status, 0);
    // The worker's own FQC output given as a source is refused.
    const Ran again = run_worker({"convert", (dir / "first.mov").string(), (dir / "second.mov").string(), "fqc-high"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.lines.back()["message"], "FQC-to-FQC conversion is not supported yet; use the original source");

    // An invalid encoder choice is found only after the first 0% progress line has been written.
    const Ran bad_encoder = run_worker({"convert", source, (dir / "third.mov").string(), "fqc-standard"},
                                       {.env = {{"FQ_FQC_ENCODER", "gpu"}}});
    EXPECT_EQ(bad_encoder.status, 1);
    EXPECT_EQ(bad_encoder.lines.front()["percent"], 0.0);
    EXPECT_EQ(bad_encoder.lines.back()["message"], "FQ_FQC_ENCODER must be auto, cpu or metal");

    // FQ_GPU=none leaves no device, so an explicit "metal" refuses.
    const Ran no_metal = run_worker({"convert", source, (dir / "fourth.mov").string(), "fqc-standard"},
                                    {.env = {{"FQ_FQC_ENCODER", "metal"}, {"FQ_GPU", "none"}}});
    EXPECT_EQ(no_metal.lines.back()["message"], "No Metal device");

    // A missing source gives exactly one line, the error, with no progress first.
    const Ran missing = run_worker({"convert", (dir / "missing.mov").string(), (dir / "fifth.mov").string(),
                                    "fqc-standard"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.lines.size(), 1u);

    std::vector<std::string> left = leftovers(dir.path());
    // None of the refused runs leaves a temporary behind; the streamed front() is only evaluated
    // when the check fails, that is, when the list is not empty.
    EXPECT_TRUE(left.empty()) << left.front();
    for (const char* name : {"third.mov", "fourth.mov", "fifth.mov", "second.mov"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

// packets holds each frame's words for exact comparison between encoders; alpha_depth is the
// reader's metadata value.
struct Decoded {
    std::vector<fqc::Words> packets;
    double rgb_psnr = 0;
    std::uint32_t alpha_depth = 0;
};

// Reads a converted movie back with our reader and astc-encoder, against FFmpeg's RGBA
// decoding of the source.
Decoded decode_movie(const std::filesystem::path& path, const std::filesystem::path& source) {
    // FFmpeg writes the source as raw RGBA, four bytes per pixel with frames back to back; the
    // file is removed once read.
    const auto raw = path.string() + ".rgba";
    fqc::testing::run_command("ffmpeg -v error -y -i '" + source.string() + "' -f rawvideo -pix_fmt rgba '" + raw + "'");
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> reference((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(raw);
    Decoded out;
    auto reader = fqc::mov::Reader::open(path);
    if (!reader) throw std::runtime_error(reader.error().message);
    out.alpha_depth = reader->meta().alpha_depth;
    // Bytes in one reference frame; for the 72x40 test card that is 11520.
    const std::size_t frame_bytes = std::size_t{reader->meta().width} * reader->meta().height * 4;
    double sum = 0, n = 0;
    for (std::uint64_t i = 0; i < reader->frames(); ++i) {
        auto words = reader->packet(i);
        if (!words) throw std::runtime_error(words.error().message);
        auto samples = fqc::decode_frame(reader->meta(), *words);
        if (!samples) throw std::runtime_error(samples.error().message);
        // A frame is compared only when the reference holds it whole, so a shorter reference skips
        // trailing frames instead of reading past its end.
        for (std::size_t k = 0; k < frame_bytes && (i + 1) * frame_bytes <= reference.size(); ++k) {
            // Every fourth byte is alpha and is skipped, so the score covers colour only.
            if (k % 4 == 3) continue;
            // Decoded samples are 16-bit; shifting right by 8 keeps the top byte to compare with
            // the 8-bit reference.
            const double d = double((*samples)[k] >> 8) - double(reference[i * frame_bytes + k]);
            sum += d * d;
            ++n;
        }
        out.packets.push_back(std::move(*words));
    }
    // PSNR is 10 * log10(255^2 * n / sum): a mean squared error of 100 gives 10 * log10(650.25),
    // about 28.1 dB; an exact match scores 99 and no compared samples score 0.
    out.rgb_psnr = n == 0 ? 0 : sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sum);
    return out;
}

// Three frames of FFmpeg's test card: PNG with an alpha ramp, or 10-bit ProRes 422 without
// alpha (the stream probe reports alpha for every codec but ProRes 422 and H.264).
std::filesystem::path test_card(const TempDir& dir, bool alpha) {
    // The card is made once per folder and flavour; a later call returns the existing file.
    const auto source = dir / (alpha ? "alpha.mov" : "opaque.mov");
    if (std::filesystem::exists(source)) return source;
    // 0.12 s at 25 fps is three frames; the alpha ramp 255 - 3 * X runs from 255 at the left edge
    // to 42 at column 71.
    fqc::testing::run_command(
        std::string("ffmpeg -v error -f lavfi -i testsrc2=size=72x40:rate=25:duration=0.12 ") +
        (alpha ? "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255-3*X'\" -c:v png "
               : "-c:v prores_ks -pix_fmt yuv422p10le ") +
        "'" + source.string() + "'");
    return source;
}

// The GPU stand-in computes on the CPU's own cores, so "auto" takes the CPU road for the LDR
// profiles and only "metal" uses the device; without a device "metal" refuses.
TEST(WorkerProgram, EncodersOnEveryLdrProfileWithAndWithoutAlpha) {
    TempDir dir;
    for (const bool alpha : {false, true}) {
        const auto source = test_card(dir, alpha);
        for (const char* profile : {"fqc-standard", "fqc-high"}) {
            // Runs are keyed by encoder name; runs.size() numbers the output files so each encoder
            // writes its own, such as fqc-high-2a.mov.
            std::map<std::string, Decoded> runs;
            const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> encoders = {
                {"auto", {{"FQ_FQC_ENCODER", "auto"}}},
                {"metal", {{"FQ_FQC_ENCODER", "metal"}}},
                {"cpu", {{"FQ_FQC_ENCODER", "cpu"}}},
                {"auto without a device", {{"FQ_FQC_ENCODER", "auto"}, {"FQ_GPU", "none"}}}};
            for (const auto& [name, env] : encoders) {
                const auto output = dir / (std::string(profile) + "-" + std::to_string(runs.size()) + (alpha ? "a" : "") + ".mov");
                const Ran ran = run_worker({"convert", source.string(), output.string(), profile}, {.env = env});
                ASSERT_EQ(ran.status, 0) << name << " " << profile << "\n" << ran.raw;
                runs[name] = decode_movie(output, source);
                EXPECT_EQ(runs[name].packets.size(), 3u) << name;
                // Alpha depth is 8 only when the card has alpha, and 0 for the opaque ProRes card.
                EXPECT_EQ(runs[name].alpha_depth, alpha ? 8u : 0u) << name;
                // The test card's text and fine lines are hard for any 8x8 or 6x6 block encoder.
                EXPECT_GE(runs[name].rgb_psnr, 17.0) << name << " " << profile;
            }
            // On these profiles "auto" must match the CPU encoder packet for packet, and "metal"
            // must produce different packets.
            EXPECT_EQ(runs["auto"].packets, runs["cpu"].packets) << profile;
            EXPECT_NE(runs["metal"].packets, runs["cpu"].packets) << profile;
            // Without a device "auto" still gives the CPU encoder's packets.
            EXPECT_EQ(runs["auto without a device"].packets, runs["cpu"].packets) << profile;
            // With alpha the CPU may not replace a GPU block whose alpha it would make worse, so
            // colour can trail the CPU encoder's there.
            if (!alpha) {
                // Without alpha the device encoder may trail the CPU encoder's colour by at most 1
                // dB.
                EXPECT_GE(runs["metal"].rgb_psnr, runs["cpu"].rgb_psnr - 1.0) << profile;
            }
        }
    }
    // opaque.mov was written by test_card inside the loop; the refusal must leave no file at the
    // destination.
    const Ran refused = run_worker({"convert", (dir / "opaque.mov").string(), (dir / "refused.mov").string(), "fqc-high"},
                                   {.env = {{"FQ_FQC_ENCODER", "metal"}, {"FQ_GPU", "none"}}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines.back()["message"], "No Metal device");
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.mov"));
}

// Profile 3 takes the GPU HDR encoder on "auto" and "metal"; without a device "auto" falls back
// to the CPU, and a device without ASTC HDR refuses in the pipeline, leaving no output.
TEST(WorkerProgram, EncodersOnProfile3) {
    TempDir dir;
    for (const bool alpha : {false, true}) {
        const auto source = test_card(dir, alpha);
        std::map<std::string, Decoded> runs;
        const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> encoders = {
            {"auto", {}},
            {"metal", {{"FQ_FQC_ENCODER", "metal"}}},
            {"cpu", {{"FQ_FQC_ENCODER", "cpu"}}},
            {"auto without a device", {{"FQ_FQC_ENCODER", "auto"}, {"FQ_GPU", "none"}}}};
        for (const auto& [name, env] : encoders) {
            // Output names are numbered by run count and suffixed "a" for the alpha card, so runs
            // never collide.
            const auto output = dir / ("high10-" + std::to_string(runs.size()) + (alpha ? "a" : "") + ".mov");
            const Ran ran = run_worker({"convert", source.string(), output.string(), "fqc-high10"}, {.env = env});
            ASSERT_EQ(ran.status, 0) << name << "\n" << ran.raw;
            runs[name] = decode_movie(output, source);
            EXPECT_EQ(runs[name].packets.size(), 3u) << name;
            // Profile 3 stores 10-bit alpha when the source has alpha.
            EXPECT_EQ(runs[name].alpha_depth, alpha ? 10u : 0u) << name;
            // The test card's text and fine lines are hard for any block encoder.
            EXPECT_GE(runs[name].rgb_psnr, 20.0) << name;
        }
        // Here "auto" matches "metal" packet for packet and differs from the CPU encoder, the
        // reverse of the LDR profiles.
        EXPECT_EQ(runs["auto"].packets, runs["metal"].packets);
        EXPECT_NE(runs["auto"].packets, runs["cpu"].packets);
        EXPECT_EQ(runs["auto without a device"].packets, runs["cpu"].packets);
        // The device result may trail the CPU encoder by at most 1 dB.
        EXPECT_GE(runs["auto"].rgb_psnr, runs["cpu"].rgb_psnr - 1.0);
        // FQ_GPU=family2 offers a device without ASTC HDR; both "auto" and "metal" refuse and the
        // shared refused path must stay absent each time.
        for (const char* encoder : {"auto", "metal"}) {
            const auto refused_path = dir / "refused.mov";
            const Ran refused = run_worker({"convert", source.string(), refused_path.string(), "fqc-high10"},
                                           {.env = {{"FQ_FQC_ENCODER", encoder}, {"FQ_GPU", "family2"}}});
            EXPECT_EQ(refused.status, 1) << encoder;
            EXPECT_EQ(refused.lines.back()["message"], "FQC 10 Bit High requires Apple GPU family 6 or newer (ASTC HDR)")
                << encoder;
            EXPECT_FALSE(std::filesystem::exists(refused_path)) << encoder;
        }
    }
}

// What the conversion takes from the environment and from the source's stream description.
TEST(WorkerProgram, SourceModesAndStreamDescriptions) {
    TempDir dir;
    fqc::testing::write_clip(dir / "plain.mov", clip(3, false));
    auto pq = clip(3, false);
    // A PQ source with BT.2020 primaries and matrix, which the standard profile refuses.
    pq.video->transfer = "smpte2084";
    pq.video->primaries = "bt2020";
    pq.video->matrix = "bt2020nc";
    fqc::testing::write_clip(dir / "pq.mov", pq);
    auto opaque = clip(3, false);
    // An H.264 4:2:0 clip, which the stream probe reports without alpha, matching the 0 alpha
    // expected after conversion.
    opaque.video->encoder = "libx264";
    opaque.video->pix_fmt = "yuv420p";
    fqc::testing::write_clip(dir / "opaque.mov", opaque);

    const std::string native_only = "FQC conversion now uses native sources only; remove FQ_FQC_SOURCE=ffmpeg";
    struct Case {
        const char* source;
        const char* profile;
        std::vector<std::pair<std::string, std::string>> env;
        std::string message;  // empty: converts
        int alpha, transfer;
    };
    // ffmpeg, Auto and an empty FQ_FQC_SOURCE are refused; native and auto convert. The alpha and
    // transfer columns are the numbers the probe reports for each converted output.
    const Case cases[] = {
        {"plain.mov", "fqc-standard", {{"FQ_FQC_SOURCE", "ffmpeg"}}, native_only, 0, 0},
        {"plain.mov", "fqc-standard", {{"FQ_FQC_SOURCE", "Auto"}}, native_only, 0, 0},
        {"plain.mov", "fqc-standard", {{"FQ_FQC_SOURCE", ""}}, native_only, 0, 0},
        {"plain.mov", "fqc-standard", {{"FQ_FQC_SOURCE", "native"}, {"FQ_FQC_ENCODER", "cpu"}}, "", 8, 3},
        {"plain.mov", "fqc-high10", {{"FQ_FQC_SOURCE", "auto"}}, "", 10, 3},
        {"pq.mov", "fqc-standard", {}, "HDR sources require FQC 10 Bit High", 0, 0},
        {"pq.mov", "fqc-high10", {}, "", 10, 4},
        {"opaque.mov", "fqc-high", {}, "", 0, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto output = dir / ("out" + std::to_string(n++) + ".mov");
        const Ran ran = run_worker({"convert", (dir / c.source).string(), output.string(), c.profile}, {.env = c.env});
        ASSERT_FALSE(ran.lines.empty()) << c.source << " " << c.profile;
        // A refusal must end with its message, status 1 and no output file.
        if (!c.message.empty()) {
            EXPECT_EQ(ran.status, 1) << c.message;
            EXPECT_EQ(ran.lines.back()["message"], c.message);
            EXPECT_FALSE(std::filesystem::exists(output)) << c.message;
            continue;
        }
        ASSERT_EQ(ran.status, 0) << c.source << " " << c.profile << "\n" << ran.raw;
        const Ran probed = run_worker({"probe", output.string()});
        ASSERT_EQ(probed.status, 0) << probed.raw;
        // Probe values come from the converted file, so they show what the conversion took from
        // the source and profile.
        EXPECT_EQ(probed.lines.at(0)["alpha"], c.alpha) << c.source << " " << c.profile;
        EXPECT_EQ(probed.lines.at(0)["transfer"], c.transfer) << c.source << " " << c.profile;
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Long enough that a signal sent at the first frame's progress line lands mid-run.
fqc::testing::ClipSpec slow_clip() {
    // Thirty 160x160 RGBA PNG frames with audio take long enough that a signal sent at the first
    // progress past 0% lands mid-run.
    auto spec = clip(30, true);
    spec.video->width = 160;
    spec.video->height = 160;
    spec.video->encoder = "png";
    spec.video->pix_fmt = "rgba";
    return spec;
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each cancelling signal during the encode ends the run like SIGTERM; one that the launcher
// ignored (a background job, nohup) stays ignored and the conversion completes.
TEST(WorkerProgram, SignalsDuringEncode) {
    TempDir dir;
    fqc::testing::write_clip(dir / "source.mov", slow_clip());
    struct Case {
        int signal;
        bool ignored_by_launcher;
        int status;
    };
    // An unignored cancelling signal ends the run with 130; a signal the launcher ignored changes
    // nothing and the run exits 0.
    const Case cases[] = {
        {SIGTERM, false, 130}, {SIGHUP, false, 130}, {SIGINT, false, 130}, {SIGINT, true, 0}, {SIGHUP, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::string(strsignal(c.signal)) + (c.ignored_by_launcher ? ", ignored" : "");
        const auto output = dir / ("out" + std::to_string(n++) + ".mov");
        const Ran ran = run_worker({"convert", (dir / "source.mov").string(), output.string(), "fqc-high10"},
                                   {.terminate_when =
                                        [](const json& line) {
                                            // Fires at the first progress line past 0%, once
                                            // encoding is under way.
                                            return line["event"] == "progress" && line["percent"].get<double>() > 0.0;
                                        },
                                    .signal = c.signal,
                                    .launcher = [&c] {
                                        // An ignored disposition survives exec, so the worker
                                        // starts with this signal already ignored.
                                        if (c.ignored_by_launcher) ::signal(c.signal, SIG_IGN);
                                    }});
        EXPECT_EQ(ran.status, c.status) << name << "\n" << ran.raw;
        ASSERT_FALSE(ran.lines.empty()) << name;
        if (c.status == 130) {
            EXPECT_EQ(ran.lines.back()["message"], "Conversion cancelled") << name;
            EXPECT_FALSE(std::filesystem::exists(output)) << name;
        } else {
            EXPECT_EQ(ran.lines.back()["event"], "complete") << name;
            EXPECT_TRUE(std::filesystem::exists(output)) << name;
        }
        // Both outcomes must leave no dot-files in the folder.
        EXPECT_TRUE(leftovers(dir.path()).empty()) << name;
    }
}

// A SIGTERM already pending when the program starts (the launcher had it blocked) cancels
// before any work: an error line and 130, never a silent end or a conversion.
TEST(WorkerProgram, SigtermPendingAtStartCancels) {
    TempDir dir;
    fqc::testing::write_clip(dir / "source.mov", clip(3, false));
    const Ran ran = run_worker({"convert", (dir / "source.mov").string(), (dir / "out.mov").string(), "fqc-standard"},
                               {.launcher = [] {
                                    // SIGTERM is blocked and then raised, so it is pending when
                                    // the worker starts, since the blocked mask and pending signal
                                    // are kept across exec.
                                    sigset_t blocked;
                                    sigemptyset(&blocked);
                                    sigaddset(&blocked, SIGTERM);
                                    sigprocmask(SIG_BLOCK, &blocked, nullptr);
                                    ::raise(SIGTERM);
                                }});
    EXPECT_EQ(ran.status, 130);
    // Exactly one line, the cancellation error, with no progress line before it.
    EXPECT_EQ(ran.raw, "{\"event\":\"error\",\"message\":\"Conversion cancelled\"}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// In a fresh process-id namespace the worker is process 1 on every run. A run killed outright
// leaves its temporary movie and audio part; the retry steps around them, converts, and
// leaves them as they were.
TEST(WorkerProgram, RetryAfterAKillWithTheSameProcessId) {
    // A probe of a missing path prints an error line only if unshare managed to start the worker;
    // no line at all means process-id namespaces are unavailable.
    if (run_worker({"probe", "/nonexistent"}, {.wrapper = {"unshare", "--pid", "--fork", "--mount-proc"}}).lines.empty())
        GTEST_SKIP() << "no process-id namespaces here (unshare --pid --mount-proc refused)";
    TempDir dir;
    fqc::testing::write_clip(dir / "source.mov", slow_clip());
    const std::vector<std::string> args = {"convert", (dir / "source.mov").string(), (dir / "out.mov").string(),
                                           "fqc-high10"};
    // SIGKILL goes to the whole process group at the first progress past 0%, so no handler runs
    // and the temporaries stay.
    const Ran killed = run_worker(args, {.terminate_when =
                                             [](const json& line) {
                                                 return line["event"] == "progress" &&
                                                        line["percent"].get<double>() > 0.0;
                                             },
                                         .signal = SIGKILL,
                                         .wrapper = {"unshare", "--pid", "--fork", "--mount-proc"}});
    // The status is the wrapper's, killed by the same group signal.
    ASSERT_EQ(killed.status, 1000 + SIGKILL) << killed.raw;
    std::vector<std::string> stale = leftovers(dir.path());
    std::sort(stale.begin(), stale.end());
    // The worker was process 1, so the stale names carry pid 1 with variant 0; the audio part is
    // "." plus the movie's name plus ".audio.part".
    ASSERT_EQ(stale, (std::vector<std::string>{"..out.mov.1.part.mov.audio.part", ".out.mov.1.part.mov"}));
    const std::string stale_movie = contents(dir / ".out.mov.1.part.mov");

    // The retry is process 1 again, so it must step to another variant.
    const Ran retried = run_worker(args, {.wrapper = {"unshare", "--pid", "--fork", "--mount-proc"}});
    ASSERT_EQ(retried.status, 0) << retried.raw;
    EXPECT_EQ(retried.lines.back()["event"], "complete");
    const Ran probed = run_worker({"probe", (dir / "out.mov").string()});
    EXPECT_EQ(probed.status, 0) << probed.raw;
    std::vector<std::string> after = leftovers(dir.path());
    std::sort(after.begin(), after.end());
    // The stale pair is still present and the movie is byte for byte as the killed run left it.
    EXPECT_EQ(after, stale);
    EXPECT_EQ(contents(dir / ".out.mov.1.part.mov"), stale_movie);
}

// Every destination is settled before any work: a long name converts, a name the system
// cannot take and a missing name are refused at once, and a name another process publishes
// mid-run is left to it. No case leaves a partial file behind.
TEST(WorkerProgram, DestinationTable) {
    TempDir dir;
    fqc::testing::write_clip(dir / "source.mov", clip());
    fqc::testing::write_clip(dir / "slow.mov", slow_clip());
    // Outputs go into their own folder so its listing can be compared with the published names
    // alone.
    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    struct Case {
        const char* what;
        const char* source;
        std::string output;
        std::string message;  // empty: converts
    };
    // Names of 234 and 255 bytes fit in a folder; 300 bytes exceeds the limit and fails with the
    // system's error.
    const std::string long_ok = fqc::testing::cjk_file_name(234), longest = fqc::testing::cjk_file_name(255);
    const Case cases[] = {
        {"234-byte name", "source.mov", (out / long_ok).string(), ""},
        {"255-byte name", "source.mov", (out / longest).string(), ""},
        {"300-byte name", "source.mov", (out / fqc::testing::cjk_file_name(300)).string(),
         "File name too long (os error 36)"},
        {"empty", "source.mov", "", "Invalid destination"},
        {"folder missing", "source.mov", (out / "missing" / "x.mov").string(), "No such file or directory (os error 2)"},
        {"inside a file", "source.mov", (dir / "source.mov" / "x.mov").string(), "Not a directory (os error 20)"},
        {"published meanwhile", "slow.mov", (out / "raced.mov").string(), "Output already exists"},
    };
    std::vector<std::string> published;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the raced case plants a competing file.
        const bool race = c.output.ends_with("raced.mov");
        bool raced = false;
        const Ran ran = run_worker({"convert", (dir / c.source).string(), c.output, "fqc-standard"},
                                   {.terminate_when =
                                        [&](const json&) {
                                            if (race && !raced) {
                                                // At the first line the test creates the output
                                                // exclusively with "theirs", so the worker's later
                                                // publish must find it taken; returning false means
                                                // no signal is ever sent.
                                                const int fd = ::open(c.output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                                                raced = fd >= 0 && ::write(fd, "theirs", 6) == 6;
                                                if (fd >= 0) ::close(fd);
                                            }
                                            return false;
                                        },
                                    .launcher =
                                        [&] {
                                            // The child works from out, so the empty output is
                                            // judged there; a failed chdir exits 126.
                                            if (::chdir(out.c_str()) != 0) ::_exit(126);
                                        }});
        ASSERT_FALSE(ran.lines.empty());
        if (c.message.empty()) {
            ASSERT_EQ(ran.status, 0) << ran.raw;
            EXPECT_EQ(ran.lines.back()["event"], "complete");
            // published accumulates across cases because out keeps every earlier output.
            published.push_back(std::filesystem::path(c.output).filename().string());
            const auto video = fqc::testing::probe_stream(c.output, "v:0", "codec_tag_string,width,height,nb_frames");
            // A converted output must be a real FQC movie with the source's width, frame count and
            // audio stream.
            EXPECT_EQ(video.at("codec_tag_string"), "FQ08");
            EXPECT_EQ(video.at("width"), "40");
            EXPECT_EQ(video.at("nb_frames"), "6");
            EXPECT_EQ(fqc::testing::probe_stream(c.output, "a:0", "codec_type").at("codec_type"), "audio");
        } else {
            EXPECT_EQ(ran.status, 1) << ran.raw;
            EXPECT_EQ(ran.lines.back()["message"], c.message) << ran.raw;
            if (race) {
                EXPECT_TRUE(raced);
                EXPECT_EQ(contents(c.output), "theirs");
                published.push_back("raced.mov");
            } else {
                // Every refusal except the race comes before any progress line.
                EXPECT_EQ(ran.lines.size(), 1u) << "refused only after starting: " << ran.raw;
            }
        }
        std::vector<std::string> names;
        // out must hold exactly the published files, with no temporaries or partial outputs.
        for (const auto& entry : std::filesystem::directory_iterator(out)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = published;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The output folder renamed mid-run: the movie is published in the folder under its new
// name, and neither a finished nor a cancelled run leaves partial files there.
TEST(WorkerProgram, OutputFolderRenamedDuringTheRun) {
    TempDir dir;
    fqc::testing::write_clip(dir / "source.mov", slow_clip());
    // The same run twice: once left to finish, once cancelled by SIGTERM at the moment of the
    // rename.
    for (const bool cancel : {false, true}) {
        const std::string name = cancel ? "cancelled" : "finished";
        std::filesystem::create_directory(dir / name);
        bool renamed = false;
        const Ran ran = run_worker(
            {"convert", (dir / "source.mov").string(), (dir / name / "out.mov").string(), "fqc-high10"},
            {.terminate_when = [&](const json& line) {
                 // Renames once, at the first progress past 0%, and returns `cancel`, so SIGTERM
                 // is sent only in the cancelling pass.
                 if (renamed || line["event"] != "progress" || line["percent"].get<double>() <= 0.0) return false;
                 std::filesystem::rename(dir / name, dir / (name + "-moved"));
                 renamed = true;
                 return cancel;
             }});
        ASSERT_TRUE(renamed) << name << "\n" << ran.raw;
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
        const auto moved = dir / (name + "-moved");
        // The moved folder must hold no dot-files; front() is streamed only when the check fails.
        EXPECT_TRUE(leftovers(moved).empty()) << name << ": " << leftovers(moved).front();
        if (cancel) {
            EXPECT_EQ(ran.status, 130) << ran.raw;
            EXPECT_FALSE(std::filesystem::exists(moved / "out.mov"));
        } else {
            EXPECT_EQ(ran.status, 0) << ran.raw;
            EXPECT_EQ(run_worker({"probe", (moved / "out.mov").string()}).status, 0);
        }
    }
}

// A 1.2 KB Hap movie whose sample entry claims 8192 x 8192 is refused before anything
// frame-sized is allocated, so it fits in an address space far smaller than such frames
// need. A single-colour frame, the most compressible there is, still converts.
TEST(WorkerProgram, HapSamplesTooSmallForTheirClaimedSize) {
    TempDir dir;
    const auto honest = dir / "honest.mov";
    // An honest one-frame 64x32 Hap movie (0.04 s at 25 fps) to patch.
    fqc::testing::run_command("ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25:duration=0.04 -c:v hap '" +
                              honest.string() + "'");
    std::string bytes = contents(honest);
    // Writes a big-endian 16-bit value at a byte offset in the copy.
    const auto put16 = [&](std::size_t at, std::uint32_t v) {
        bytes[at] = static_cast<char>(v >> 8);
        bytes[at + 1] = static_cast<char>(v);
    };
    // The visual sample entry's width and height, and the track header's (16.16 fixed point).
    const std::size_t entry = bytes.find("Hap1") - 4;
    put16(entry + 32, 8192);
    put16(entry + 34, 8192);
    const std::size_t tkhd = bytes.find("tkhd") - 4;
    // The tkhd size is read from its third and fourth bytes only, so the box must be under 64 KiB;
    // width and height are its last two 16.16 fields, and writing 8192 into each high half makes
    // the integer part 8192.
    const std::size_t tkhd_size = static_cast<std::uint8_t>(bytes[tkhd + 2]) * 256u + static_cast<std::uint8_t>(bytes[tkhd + 3]);
    put16(tkhd + tkhd_size - 8, 8192);
    put16(tkhd + tkhd_size - 4, 8192);
    std::ofstream(dir / "crafted.mov", std::ios::binary) << bytes;

    for (const char* profile : {"fqc-standard", "fqc-high10"}) {
        const Ran ran = run_worker({"convert", (dir / "crafted.mov").string(), (dir / "out.mov").string(), profile},
                                   {.launcher = [] {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves terabytes of address space
                                        // A 700 MiB address-space cap, while one 8-bit RGBA frame
                                        // at 8192x8192 alone is 268,435,456 bytes.
                                        const rlimit limit{700u << 20, 700u << 20};
                                        ::setrlimit(RLIMIT_AS, &limit);
#endif
                                    }});
        EXPECT_EQ(ran.status, 1) << profile << "\n" << ran.raw;
        ASSERT_FALSE(ran.lines.empty()) << profile;
        // Both profiles refuse with the same message and leave neither output nor temporaries.
        EXPECT_EQ(ran.lines.back()["message"], "Invalid compressed sample size") << profile;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
        EXPECT_TRUE(leftovers(dir.path()).empty()) << profile;
    }

    // A single-colour 1024x1024 Hap frame in four chunks has tiny yet valid samples, so the size
    // check must not refuse it.
    fqc::testing::run_command("ffmpeg -v error -f lavfi -i color=c=red:size=1024x1024:rate=25:duration=0.04 -c:v hap "
                              "-chunks 4 '" + (dir / "flat.mov").string() + "'");
    const Ran flat = run_worker({"convert", (dir / "flat.mov").string(), (dir / "flat-fqc.mov").string(), "fqc-standard"});
    EXPECT_EQ(flat.status, 0) << flat.raw;
}

// Sources that would block in open() or read without end are refused at once.
TEST(WorkerProgram, NonRegularSourcesAreRefused) {
    TempDir dir;
    const auto fifo = dir / "fifo.mov";
    // A FIFO would block opening without a writer, and /dev/zero never ends.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused = "{\"event\":\"error\",\"message\":\"Source is not a regular file\"}\n";
    for (const std::string& source : {fifo.string(), std::string("/dev/zero")}) {
        // A 20-second limit means a blocked run ends by SIGALRM and fails the status and raw
        // checks instead of hanging.
        const Ran probed = run_worker({"probe", source}, {.time_limit = 20});
        EXPECT_EQ(probed.status, 1) << source;
        EXPECT_EQ(probed.raw, refused) << source;
        const Ran converted =
            run_worker({"convert", source, (dir / "out.mov").string(), "fqc-standard"}, {.time_limit = 20});
        EXPECT_EQ(converted.status, 1) << source;
        EXPECT_EQ(converted.raw, refused) << source;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Past the file-size limit the write fails and the run cleans up, whether or not the
// launcher ignored SIGXFSZ.
TEST(WorkerProgram, FullDiskGivesTheSystemErrorAndNoOutput) {
    TempDir dir;
    // Thirty 320x240 frames without audio produce well over the 64 KiB file-size limit set below.
    auto spec = clip(30, false);
    spec.video->width = 320;
    spec.video->height = 240;
    fqc::testing::write_clip(dir / "source.mov", spec);
    for (const bool ignored : {true, false}) {
        // Each launcher disposition of SIGXFSZ, ignored or default, must lead to the same error
        // text and no output.
        const Ran ran = run_worker({"convert", (dir / "source.mov").string(), (dir / "out.mov").string(), "fqc-high"},
                                   {.file_size_limit = 64 * 1024, .launcher = [ignored] {
                                        ::signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
                                    }});
        EXPECT_EQ(ran.status, 1) << ran.raw;
        ASSERT_FALSE(ran.lines.empty()) << "SIGXFSZ ignored: " << ignored;
        // The over-limit write fails with the system's file-too-large error, shown in the os_error
        // form.
        EXPECT_EQ(ran.lines.back()["message"], "File too large (os error 27)");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

}  // namespace
