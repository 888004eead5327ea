// Bounded random mutation of movies and FQZ4 containers: every outcome is a value, never a
// crash or an out-of-bounds access (run under the sanitizer build).
#include <gtest/gtest.h>

#include <random>

#include "mov_testing.hpp"
#include "reader.hpp"
#include "storage.hpp"

namespace fqc::mov {
namespace {

using namespace testing;

Bytes mutate(const Bytes& original, std::mt19937& rng, std::size_t hot_start) {
    Bytes b = original;
    const auto pick = [&](std::size_t from) {
        return std::uniform_int_distribution<std::size_t>(from, b.empty() ? from : b.size() - 1)(rng);
    };
    const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = pick(rng() % 4 == 0 ? 0 : std::min(hot_start, b.size() - 1));
        switch (rng() % 6) {
            case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
            case 2: {
                static constexpr std::uint8_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 8, 16};
                b[at] = interesting[rng() % std::size(interesting)];
                break;
            }
            case 3: b.resize(pick(0)); break;
            case 4: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rng() % 9, static_cast<std::uint8_t>(rng())); break;
            default:
                if (at + 4 <= b.size()) set32(b, at, static_cast<std::uint32_t>(rng()));
                break;
        }
    }
    return b;
}

TEST(Fuzz, MutatedMoviesNeverCrashTheReader) {
    TempDir dir;
    const Metadata meta = make_meta(Profile::astc6x6, 20, 13, 30, 1);
    std::vector<Words> packets;
    for (std::uint32_t i = 0; i < 4; ++i) packets.push_back(synthetic_packet(meta, i, i % 2 == 0));
    write_movie(dir / "base.mov", meta, packets);
    const Bytes base = read_file(dir / "base.mov");
    const std::size_t moov_start = base.size() - 8 - moov_of(dir / "base.mov").size();

    std::mt19937 rng(20240611);
    int opened = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const auto path = dir / "m.mov";
        std::filesystem::remove(path);
        // Most edits land in the index, some anywhere (samples, headers).
        write_file(path, mutate(base, rng, moov_start));
        (void)is_fqc(path);
        auto reader = Reader::open(path);
        if (!reader) {
            EXPECT_FALSE(reader.error().message.empty());
            continue;
        }
        ++opened;
        for (std::uint64_t i = 0; i <= reader->frames(); ++i) {
            auto packet = reader->packet(i);
            if (packet) {
                EXPECT_EQ(packet->size(), 4u * reader->meta().blocks());
            }
        }
        std::filesystem::remove(dir / "audio.out");
        (void)reader->extract_audio(dir / "audio.out");
    }
    EXPECT_GT(opened, 0);  // some mutations must reach the packet path
}

TEST(Fuzz, MutatedFqz4ContainersNeverCrashTheUnpacker) {
    struct Case {
        Metadata meta;
        bool compressible;
    };
    // Two chunks for the 8x8 frame; profile 3 exercises the unshuffled path.
    const Case cases[] = {
        {make_meta(Profile::astc8x8, 1024, 1088), true},
        {make_meta(Profile::hdr4x4, 64, 32), true},
    };
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        if (!profile_available(c.meta)) continue;
        const StoredPayload stored = pack_storage(c.meta, synthetic_packet(c.meta, 3, c.compressible));
        ASSERT_TRUE(stored.compressed);
        const Bytes& base = stored.bytes;
        for (int iteration = 0; iteration < 400; ++iteration) {
            const Bytes mutated = mutate(base, rng, 0);
            auto words = unpack_storage(c.meta, mutated, true);
            if (words) {
                EXPECT_TRUE(validate_packet(c.meta, *words));
            }
            (void)unpack_storage(c.meta, mutated, false);
        }
    }
}

}  // namespace
}  // namespace fqc::mov
