#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "framequill_encode/channel.hpp"
#include "framequill_encode/convert.hpp"
#include "framequill_encode/temporary.hpp"
#include "framequill_encode/tool_paths.hpp"
#include "framequill_bytes/utf8.hpp"

namespace fqc {
namespace {

TEST(ToolPaths, EnvironmentComesFirstTrimmedAndOnce) {
    ::setenv("FRAMEQUILL_FFMPEG_PATH", "", 1);
    ::setenv("FQ_FFMPEG_PATH", "  /opt/tools/ffmpeg \t", 1);
    ::setenv("FFMPEG_PATH", "/opt/tools/ffmpeg", 1);
    const auto list = tool_paths::ffmpeg_candidates();
    ::unsetenv("FRAMEQUILL_FFMPEG_PATH");
    ::unsetenv("FQ_FFMPEG_PATH");
    ::unsetenv("FFMPEG_PATH");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "/opt/tools/ffmpeg");
    EXPECT_EQ(std::count(list.begin(), list.end(), "/opt/tools/ffmpeg"), 1);
    EXPECT_EQ(list.back(), "ffmpeg");
    EXPECT_NE(std::find(list.begin(), list.end(), "/usr/bin/ffmpeg"), list.end());
    const auto probes = tool_paths::ffprobe_candidates();
    EXPECT_EQ(probes.back(), "ffprobe");
}

TEST(ToolPaths, InvalidUnicodeVariableCountsAsUnset) {
    ::setenv("FQ_FFPROBE_PATH", "/bad/\xff/ffprobe", 1);
    const auto list = tool_paths::ffprobe_candidates();
    ::unsetenv("FQ_FFPROBE_PATH");
    EXPECT_EQ(std::find(list.begin(), list.end(), "/bad/\xff/ffprobe"), list.end());
}

// Runs a copy of this program from a folder whose name is not UTF-8; the copy prints its list.
TEST(ToolPaths, ExecutableFolderBecomesText) {
    if (std::getenv("FQ_TOOL_PATHS_CHILD")) {
        for (const auto& candidate : tool_paths::ffmpeg_candidates()) std::printf("candidate:%s\n", candidate.c_str());
        return;
    }
    char pattern[] = "/tmp/fq-tool-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root(pattern);
    const auto folder = root / "bin\xff";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file("/proc/self/exe", folder / "tests");
    std::filesystem::permissions(folder / "tests", std::filesystem::perms::owner_all);
    for (const char* name : {"FRAMEQUILL_FFMPEG_PATH", "FQ_FFMPEG_PATH", "FFMPEG_PATH"}) ::unsetenv(name);

    const std::string command = "FQ_TOOL_PATHS_CHILD=1 '" + (folder / "tests").string() +
                                "' --gtest_filter=ToolPaths.ExecutableFolderBecomesText 2>/dev/null";
    std::vector<std::string> listed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            if (!text.starts_with("candidate:")) continue;
            listed.push_back(text.substr(10, text.size() - 11));
        }
        ::pclose(pipe);
    }
    std::filesystem::remove_all(root);

    const std::string shown = root.string() + "/bin\xEF\xBF\xBD";
    ASSERT_GE(listed.size(), 4u);
    EXPECT_EQ(listed[0], shown + "/ffmpeg");
    EXPECT_EQ(listed[1], shown + "/../Resources/ffmpeg");
    EXPECT_EQ(listed[2], shown + "/../Resources/bin/ffmpeg");
    EXPECT_EQ(listed[3], shown + "/../Helpers/ffmpeg");
    for (const auto& candidate : listed) EXPECT_TRUE(valid_utf8(candidate)) << candidate;
}

TEST(Temporary, DeletesItsFileUnlessDisarmed) {
    const auto folder = std::filesystem::temp_directory_path();
    const auto kept = folder / ("fq-temporary-kept-" + std::to_string(::getpid()));
    const auto dropped = folder / ("fq-temporary-dropped-" + std::to_string(::getpid()));
    std::ofstream(kept) << "x";
    std::ofstream(dropped) << "x";
    {
        Temporary a(dropped);
        Temporary b(kept);
        b.disarm();
        Temporary gone(folder / "fq-temporary-never-existed");  // dropping it reports nothing
    }
    EXPECT_FALSE(std::filesystem::exists(dropped));
    EXPECT_TRUE(std::filesystem::exists(kept));
    std::filesystem::remove(kept);
}

// The audio part is named after the movie beside it, which may already use most of the
// folder's name limit: the part still fits, hidden and recognisable.
TEST(TemporaryAudio, NamedAfterTheMovieWithinTheLimit) {
    const std::string cjk = "\xe6\x98\xa0";
    std::string movie_of_243 = ".";
    while (movie_of_243.size() + 3 <= 243 - 14) movie_of_243 += cjk;
    movie_of_243 += std::string(243 - 14 - movie_of_243.size(), 'a') + ".4242.part.mov";
    ASSERT_EQ(movie_of_243.size(), 243u);
    std::string movie_of_255 = ".";
    while (movie_of_255.size() + 3 <= 255 - 9) movie_of_255 += cjk;
    movie_of_255 += std::string(255 - 9 - movie_of_255.size(), 'b') + ".part.mov";
    ASSERT_EQ(movie_of_255.size(), 255u);

    EXPECT_EQ(temporary_audio_path("/a/b/.Clip.mov.7.part.mov"), "/a/b/..Clip.mov.7.part.mov.audio.part");
    EXPECT_EQ(temporary_audio_path("/a/b/.\xff.part.mov"), "/a/b/.fqc.audio.part");
    // The longest movie name whose audio part repeats it whole.
    EXPECT_EQ(temporary_audio_path("/a/" + movie_of_243), "/a/." + movie_of_243 + ".audio.part");
    const std::string cut = temporary_audio_path("/a/" + movie_of_255).filename().string();
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(cut.ends_with(".audio.part"));
    EXPECT_TRUE(valid_utf8(cut));
    EXPECT_TRUE(("." + movie_of_255).starts_with(cut.substr(0, cut.size() - 11)));
}

TEST(Utf8, LossyReplacesEachBrokenSequence) {
    EXPECT_TRUE(valid_utf8("Clip \xC3\xA9t\xC3\xA9.mov"));
    EXPECT_FALSE(valid_utf8("a\xFF"));
    EXPECT_FALSE(valid_utf8("\xC3"));
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one cut sequence, one replacement
    EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(Channel, EndsWhenTheOtherSideIsGone) {
    auto [tx, rx] = Channel<int>::make(1);
    EXPECT_TRUE(tx.send(1));
    std::thread producer([tx = std::move(tx)]() mutable {
        tx.send(2);  // waits for room
    });
    EXPECT_EQ(rx.receive(), 1);
    EXPECT_EQ(rx.receive(), 2);
    producer.join();
    EXPECT_EQ(rx.receive(), std::nullopt);

    auto [tx2, rx2] = Channel<int>::make(1);
    rx2.close();
    EXPECT_FALSE(tx2.send(3));
}

TEST(Channel, ZeroCapacityHandsOver) {
    auto [tx, rx] = Channel<int>::make(0);
    std::atomic<bool> handed{false};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        EXPECT_TRUE(tx.send(7));
        handed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(handed.load());
    EXPECT_EQ(rx.receive(), 7);
    producer.join();
    EXPECT_TRUE(handed.load());

    // A hand-over that is never taken fails once the receiver goes.
    auto [tx2, rx2] = Channel<int>::make(0);
    std::thread waiting([tx2 = std::move(tx2)]() mutable { EXPECT_FALSE(tx2.send(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rx2.close();
    waiting.join();
}

}  // namespace
}  // namespace fqc
