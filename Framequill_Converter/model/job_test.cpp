#include "Framequill_Converter/model/job.hpp"

#include <gtest/gtest.h>

namespace converter {
namespace {

TEST(Job, ConvertibleAndResetFollowSourceAndProfile) {
    struct Case {
        bool isFQC;
        std::string_view profile;
        bool convertible;
        std::string_view stateAfterReset;
    };
    const Case cases[] = {
        {false, "fqc-standard", true, state::ready},   {true, "fqc-standard", false, state::previewOnly},
        {true, "fqc-high", false, state::previewOnly}, {true, "fqc-high10", false, state::previewOnly},
        {true, "hevc", true, state::ready},            {true, "prores-4444", true, state::ready},
        {false, "hap", true, state::ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        Job job;
        job.isFQC = c.isFQC;
        job.profile = c.profile;
        job.state = state::done;
        job.progress = 100;
        job.seconds = 12.5;
        job.summary = "1920 \u00D7 1080\napcn";
        job.detail = "Output already exists";
        job.output = "/m/out.mov";
        EXPECT_EQ(job.isConvertible(), c.convertible);
        job.reset();
        EXPECT_EQ(job.state, c.stateAfterReset);
        EXPECT_EQ(job.progress, 0);
        EXPECT_EQ(job.seconds, 0);
        EXPECT_EQ(job.detail, "1920 \u00D7 1080\napcn");  // the run's error goes with the run
        EXPECT_EQ(job.output, "/m/out.mov");
    }
}

TEST(Job, StartsReadyWithTheDefaultProfileAndAFreshId) {
    const Job a, b;
    EXPECT_EQ(a.state, "Ready");
    EXPECT_EQ(a.profile, "fqc-standard");
    EXPECT_EQ(a.detail, "Reading metadata\xE2\x80\xA6");
    EXPECT_FALSE(a.options);
    EXPECT_FALSE(a.suffix);
    EXPECT_FALSE(a.isFQC);
    EXPECT_NE(a.id, b.id);
    const std::string text = a.id.text();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[14], '4');
}

}  // namespace
}  // namespace converter
