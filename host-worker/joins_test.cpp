// host-worker on recordings joined end to end (`cat a.ts b.ts`), whose clocks and packet counters
// restart at the join or leap far ahead, and on one whose sound holds a PES stamped far off: every
// road converts all the pictures FFmpeg shows and all the sound, each part's flash and beep
// together within half a frame.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host-worker/convert_testing.hpp"
#include "testing/clock_patches.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"
#include "testing/joins.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

using host_worker::testing::convert;

const fqc::testing::FlashAndBeepSource& source_named(const std::string& file) {
    for (const auto& s : fqc::testing::flash_and_beep_sources()) {
        if (file == s.file) return s;
    }
    throw std::runtime_error("no flash-and-beep source " + file);
}

double audio_duration(const fs::path& movie) {
    return std::stod(fqc::testing::probe_stream(movie, "a:0", "duration").at("duration"));
}

// A recording as people join them, made of flash-and-beep parts (3 s each, a flash and a beep
// 1 s in).
struct Joined {
    const char* name;
    const char* part;
    enum class Kind { joined, counters_in_line, leap, leap_counters_in_line, stray_sound } kind;
};

const Joined joined_sources[] = {
    {"MPEG-TS joined", "aac.ts", Joined::Kind::joined},
    {"MPEG-TS joined, packet counters in line", "aac.ts", Joined::Kind::counters_in_line},
    {"MPEG-TS joined, its clock leaping 40 s", "aac.ts", Joined::Kind::leap},
    {"MPEG-TS joined, its clock leaping 40 s, packet counters in line", "aac.ts", Joined::Kind::leap_counters_in_line},
    {"M2TS joined", "ac3.m2ts", Joined::Kind::joined},
    {"MPEG program stream joined", "mp2.mpg", Joined::Kind::joined},
    {"MPEG-TS, one sound PES stamped 7 s late", "aac.ts", Joined::Kind::stray_sound},
};

void PrintTo(const Joined& j, std::ostream* out) { *out << j.name; }

struct Made {
    fs::path source;
    std::vector<fs::path> parts;
};

Made make(const Joined& j, const fs::path& dir) {
    const fs::path a = dir / (std::string("a.") + fs::path(j.part).extension().string().substr(1));
    fqc::testing::write_flash_and_beep(a, source_named(j.part));
    const fs::path source = dir / ("source" + a.extension().string());
    switch (j.kind) {
        case Joined::Kind::joined:
        case Joined::Kind::counters_in_line:
            fqc::testing::join_files({a, a}, source, j.kind == Joined::Kind::counters_in_line);
            return {source, {a, a}};
        case Joined::Kind::leap:
        case Joined::Kind::leap_counters_in_line: {
            const fs::path b = dir / ("b" + a.extension().string());
            fqc::testing::copy_with_clock_offset(a, b, 40);
            fqc::testing::join_files({a, b}, source, j.kind == Joined::Kind::leap_counters_in_line);
            return {source, {a, b}};
        }
        case Joined::Kind::stray_sound: {
            // The PES that holds the beep's start.
            const int count = fqc::testing::shift_audio_pes(a, source, 2, 7 * 90000);
            if (count < 6) throw std::runtime_error("too few sound PES packets");
            return {source, {a}};
        }
    }
    return {};
}

class Joins : public ::testing::TestWithParam<Joined> {};

TEST_P(Joins, EveryRoadKeepsAllThePicturesAndTheSoundOfEachPartInItsPlace) {
    TempDir dir;
    const Made made = make(GetParam(), dir.path());
    constexpr std::size_t frameBytes = 96 * 64 * 3;
    const auto truth = fqc::testing::ffmpeg_pictures(made.source);
    std::vector<std::size_t> counts;
    double sound = 0;
    std::vector<fqc::testing::FlashAndBeep> parts;
    for (const auto& part : made.parts) {
        parts.push_back(fqc::testing::read_flash_and_beep(part, frameBytes));
        counts.push_back(parts.back().times.size());
        sound += fqc::testing::sound_length(part);
    }
    ASSERT_EQ(truth.size() / frameBytes, made.parts.size() * 75) << "FFmpeg shows every picture";
    struct Road {
        const char* profile;
        const char* options;
        bool halved;
        // dB against FFmpeg's pictures, about 2 dB under what each road gives; a neighbouring
        // frame reads near 16 dB.
        double floor;
    } roads[] = {
        {"hap", "{}", false, 22},                                                  // the SDK, copied sound
        {"prores-hq", "{}", false, 30},                                            // the system writer, copied sound
        {"hap", R"({"fps":"25"})", false, 22},                                     // a composition, copied sound
        // A sized one, sound re-encoded; the flash is what this small H.264 picture keeps least well.
        {"h264", R"({"width":48,"height":32,"audioCodec":"aac"})", true, 19},
    };
    int index = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.profile) + " " + road.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = convert(made.source, output, road.profile, road.options);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::size_t outBytes = road.halved ? frameBytes / 4 : frameBytes;
        const auto expected = road.halved ? fqc::testing::halved(truth, 96, 64) : truth;
        const auto pictures = fqc::testing::ffmpeg_pictures(output);
        ASSERT_EQ(pictures.size(), expected.size()) << "FFmpeg's pictures, each once";
        EXPECT_EQ(fqc::testing::misplaced_frame(pictures, expected, outBytes), std::nullopt);
        const auto worst = fqc::testing::worst_frame(pictures, expected, outBytes, expected.size() / outBytes);
        EXPECT_GE(worst.psnr, road.floor) << "frame " << worst.index;
        EXPECT_NEAR(audio_duration(output), sound, 0.1) << "all the sound";
        const auto sync = fqc::testing::part_sync(pictures, fqc::testing::picture_times(output),
                                                  fqc::testing::sound_onsets(output), counts, outBytes);
        std::size_t first = 0;
        for (std::size_t k = 0; k < sync.size(); ++k) {
            SCOPED_TRACE("part " + std::to_string(k + 1));
            EXPECT_EQ(sync[k].flash, first + parts[k].flash);
            EXPECT_NEAR(sync[k].beep_after_flash, parts[k].beep_after_flash, parts[k].frame / 2);
            first += counts[k];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, Joins, ::testing::ValuesIn(joined_sources));

// A join where the picture size changes converts at the first part's size on the roads that
// keep the source's samples too; never taken for damage.
TEST(JoinsOfSizes, APictureSizeThatChangesAtTheJoinIsNoDamage) {
    TempDir dir;
    const fs::path a = dir / "a.ts", b = dir / "b.ts", source = dir / "ab.ts";
    fqc::testing::write_transport_stream(a, {.width = 64, .height = 48, .audio_delay = 0.0});
    fqc::testing::write_transport_stream(b, {.width = 128, .height = 96, .audio_delay = 0.0});
    fqc::testing::join_files({a, b}, source);
    const auto first = fqc::testing::ffmpeg_pictures(a);
    const auto second = fqc::testing::halved(fqc::testing::ffmpeg_pictures(b), 128, 96);
    constexpr std::size_t frameBytes = 64 * 48 * 3;
    for (const char* profile : {"hap", "prores-hq", "h264"}) {
        SCOPED_TRACE(profile);
        const fs::path output = dir / (std::string(profile) + ".mov");
        const auto run = convert(source, output, profile, "{}");
        ASSERT_EQ(run.status, 0) << run.out;
        const auto pictures = fqc::testing::ffmpeg_pictures(output);
        ASSERT_EQ(pictures.size(), first.size() + second.size());
        // About 2 dB under what the roads give these pictures; a neighbouring frame reads near 16 dB.
        EXPECT_GE(fqc::testing::worst_frame(pictures, first, frameBytes, first.size() / frameBytes).psnr, 19);
        const std::vector<std::uint8_t> tail(pictures.begin() + std::ptrdiff_t(first.size()), pictures.end());
        EXPECT_GE(fqc::testing::worst_frame(tail, second, frameBytes, second.size() / frameBytes).psnr, 19);
    }
}

}  // namespace
