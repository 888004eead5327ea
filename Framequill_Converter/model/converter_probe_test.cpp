/*
 * Checks probing in two layers: probeSource alone against a FakeLauncher whose answers are keyed
 * by worker path, and the full route from addJobs through held tasks and the main queue into
 * applyProbe. runHeld runs the probe tasks, each of which posts its result. Only draining the
 * queue applies the results, so a job changes only after the drain. Exit statuses on the canned
 * outputs steer whether host-worker is asked as well.
 */
#include "Framequill_Converter/model/converter_model.hpp"

#include <gtest/gtest.h>

#include "Framequill_Converter/model/fake_services_testing.hpp"
#include "Framequill_Converter/model/file_url.hpp"

namespace converter {
namespace {

using testing::FakeWorld;
using testing::fqcWorkerPath;
using testing::hostWorkerPath;

// Canned standard output for the fake launcher; each case picks which worker returns which.
const std::string fqcDocument =
    R"({"alpha":false,"duration":2.0,"fps":25.0,"fqc":true,"frames":50,"height":720,"profile":"FQC Normal","transfer":3,"width":1280})";
const std::string sdkStreams =
    R"({"streams":[{"avg_frame_rate":"25/1","codec_tag_string":"Hap1","codec_type":"video","duration":"2.0","height":8,"width":16}]})";
const std::string hostStreams =
    R"({"streams":[{"codec_type":"video","codec_tag_string":"apcn","width":1920,"height":1080,"duration":"12.04","avg_frame_rate":"25/1"}]})";
const std::string probeError = R"({"event":"error","message":"Unsupported source"})";

// Builds a captured run that exits normally with status 0 unless another exit is given.
CapturedRun ran(std::string output, ProcessExit exit = ProcessExit::code(0)) { return {std::move(output), exit}; }

TEST(ProbeSource, FallsBackToHostWorkerOnlyWhenFqcWorkerExitsNonZero) {
    using Answer = std::expected<CapturedRun, LaunchError>;
    const Answer launchFails = std::unexpected(LaunchError{"cannot launch"});
    struct Case {
        const char* what;
        Answer fqc;
        std::optional<Answer> host;
        std::string detail;  // empty for a launch failure
        bool fqcForm;
        bool askedHost;
    };
    // Fallback happens when fqc-worker ends by signal or with a nonzero status, and host-worker's
    // output is then summarized whatever its own status. A launch failure of either worker returns
    // that error at once; if fqc-worker cannot launch, host-worker is never tried.
    const Case cases[] = {
        {"an FQC movie", ran(fqcDocument), std::nullopt,
         "1280 \xC3\x97 720 \xC2\xB7 25.00 fps \xC2\xB7 2.0 s\nFQC Normal", true, false},
        {"the SDK's stream form", ran(sdkStreams), std::nullopt,
         "16 \xC3\x97 8 \xC2\xB7 25.00 fps \xC2\xB7 2.0 s\nHap1", false, false},
        {"fqc-worker fails, host-worker reads it", ran(probeError, ProcessExit::code(1)), ran(hostStreams),
         "1920 \xC3\x97 1080 \xC2\xB7 25.00 fps \xC2\xB7 12.0 s\napcn", false, true},
        {"fqc-worker killed", ran("", ProcessExit::signal(11)), ran(hostStreams),
         "1920 \xC3\x97 1080 \xC2\xB7 25.00 fps \xC2\xB7 12.0 s\napcn", false, true},
        {"both fail: host-worker's message, its status ignored", ran(sdkStreams, ProcessExit::code(1)),
         ran(probeError, ProcessExit::code(1)), "Unsupported source", false, true},
        {"both fail silently", ran("", ProcessExit::code(1)), ran("garbage", ProcessExit::code(2)),
         "Could not read source", false, true},
        {"fqc-worker cannot start", launchFails, ran(hostStreams), "", false, false},
        {"host-worker cannot start", ran("", ProcessExit::code(1)), launchFails, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh launcher per case, so captured holds only this case's launches.
        testing::FakeLauncher launcher;
        launcher.probeAnswers.emplace(fqcWorkerPath, c.fqc);
        if (c.host) launcher.probeAnswers.emplace(hostWorkerPath, *c.host);
        // The path holds a space; the checks below expect it passed to each worker as a single
        // argument.
        const auto result = probeSource(launcher, fqcWorkerPath, hostWorkerPath, "/m/My Clip.mov");
        if (c.detail.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().description, "cannot launch");
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->detail, c.detail);
            EXPECT_EQ(result->fqc, c.fqcForm);
        }
        // One or two launches: fqc-worker always first, host-worker only on fallback.
        ASSERT_EQ(launcher.captured.size(), c.askedHost ? 2u : 1u);
        EXPECT_EQ(launcher.captured[0], (LaunchSpec{fqcWorkerPath, {"probe", "/m/My Clip.mov"}}));
        if (c.askedHost) {
            EXPECT_EQ(launcher.captured[1], (LaunchSpec{hostWorkerPath, {"probe", "/m/My Clip.mov"}}));
        }
    }
}

// Tasks are held so each test decides when probes run, and the fake queue keeps posted results
// until drained.
class ProbeApplied : public ::testing::Test {
protected:
    void SetUp() override {
        world.tasks->hold = true;
        model = world.makeModel();
    }
    // Adds one file and lets its probe run with the given answers.
    const Job& addAndProbe(const std::string& fqcOutput, ProcessExit exit = ProcessExit::code(0)) {
        // insert_or_assign replaces any earlier answer, so a test may call this more than once.
        world.launcher->probeAnswers.insert_or_assign(fqcWorkerPath, ran(fqcOutput, exit));
        model->addJobs({fileUrl("/m/a.mov")});
        world.tasks->runHeld();
        return model->jobs().back();
    }

    FakeWorld world;
    std::unique_ptr<ConverterModel> model;
};

TEST_F(ProbeApplied, ResultReachesTheJobOnlyThroughTheMainQueue) {
    const Job& job = addAndProbe(fqcDocument);
    // After runHeld the probe has finished, but its result waits on the main queue, so the job
    // still shows its placeholder.
    EXPECT_EQ(job.detail, "Reading metadata\xE2\x80\xA6");
    EXPECT_EQ(world.queue->pending.size(), 1u);
    world.queue->drain();
    EXPECT_EQ(job.detail, "1280 \xC3\x97 720 \xC2\xB7 25.00 fps \xC2\xB7 2.0 s\nFQC Normal");
    EXPECT_TRUE(job.isFQC);
    // An FQC source on the default fqc-standard profile becomes Preview only and stops being
    // convertible.
    EXPECT_EQ(job.state, "Preview only");
    EXPECT_FALSE(job.isConvertible());
}

TEST_F(ProbeApplied, StateChangesOnlyForAnFqcSourceWithAnFqcProfile) {
    // A run may end before the probe does (a batch started at once, a probe that waits on
    // a slow disk): what the run said stays, as it would had the probe come first.
    struct Case {
        const char* what;
        std::string output;
        std::string profile;
        std::string stateBefore;
        std::string stateAfter;
        bool isFQC;
        bool keepsWorkerDetail = false;
    };
    // keepsWorkerDetail marks cases where the job's detail no longer equals its summary when the
    // probe lands, so applyProbe leaves it. An FQC source on an FQC profile outside Encoding
    // always takes the summary, even after a failed run.
    const Case cases[] = {
        {"FQC source, FQC profile", fqcDocument, "fqc-high", "Ready", "Preview only", true},
        {"FQC source, other profile", fqcDocument, "hevc", "Ready", "Ready", true},
        {"FQC source while encoding", fqcDocument, "fqc-standard", "Encoding", "Encoding", true, true},
        {"stream source", sdkStreams, "fqc-standard", "Ready", "Ready", false},
        {"unreadable source", "", "fqc-standard", "Ready", "Ready", false},
        {"stream source while encoding", sdkStreams, "fqc-standard", "Encoding", "Encoding", false, true},
        {"stream source after a failed run", sdkStreams, "hevc", "Failed", "Failed", false, true},
        {"unreadable source after a cancelled run", "", "hevc", "Cancelled", "Cancelled", false, true},
        {"FQC source after a failed run", fqcDocument, "fqc-high", "Failed", "Preview only", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.launcher->probeAnswers.insert_or_assign(fqcWorkerPath, ran(c.output));
        // Each case adds a distinct file named after itself, so jobs never clash.
        model->addJobs({fileUrl(std::string("/m/") + c.what + ".mov")});
        Job& job = const_cast<Job&>(model->jobs().back());
        job.profile = c.profile;
        job.state = c.stateBefore;
        job.progress = 12;
        job.seconds = 3;
        // Ready jobs keep the placeholder detail, which equals their summary; the others get
        // differing worker text, and that difference stops applyProbe from overwriting it.
        if (c.stateBefore != "Ready") job.detail = "from the worker";
        const auto output = job.output;
        world.tasks->runHeld();
        world.queue->drain();
        EXPECT_EQ(job.state, c.stateAfter);
        EXPECT_EQ(job.isFQC, c.isFQC);
        // A probe never touches progress, time or output.
        EXPECT_EQ(job.progress, 12);
        EXPECT_EQ(job.seconds, 3);
        EXPECT_EQ(job.output, output);
        if (c.keepsWorkerDetail) {
            EXPECT_EQ(job.detail, "from the worker");
        } else {
            EXPECT_EQ(job.detail, job.summary);
        }
        // Empty output is still a successful probe, summarized as Could not read source, so the
        // job is not failed.
        if (c.output.empty()) {
            EXPECT_EQ(job.summary, "Could not read source");
        }
    }
}

TEST_F(ProbeApplied, ALaunchFailureFailsTheJob) {
    // A launch error, not a nonzero exit.
    world.launcher->probeAnswers.emplace(fqcWorkerPath, std::unexpected(LaunchError{"The program could not start."}));
    model->addJobs({fileUrl("/m/a.mov")});
    world.tasks->runHeld();
    world.queue->drain();
    // The launch error's description becomes both summary and detail, and the job fails.
    EXPECT_EQ(model->jobs()[0].state, "Failed");
    EXPECT_EQ(model->jobs()[0].detail, "The program could not start.");
    // It was not tried with host-worker.
    EXPECT_EQ(world.launcher->captured.size(), 1u);
}

TEST_F(ProbeApplied, ResultsForRemovedJobsOrAGoneModelAreDropped) {
    world.launcher->probeAnswers.emplace(fqcWorkerPath, ran(fqcDocument));
    model->addJobs({fileUrl("/m/a.mov"), fileUrl("/m/b.mov")});
    // a.mov is removed while its probe is still held, so when its result arrives findJob finds
    // nothing and it is dropped.
    model->remove(model->jobs()[0]);
    world.tasks->runHeld();
    world.queue->drain();
    ASSERT_EQ(model->jobs().size(), 1u);
    EXPECT_EQ(model->jobs()[0].source, "/m/b.mov");
    EXPECT_TRUE(model->jobs()[0].isFQC);

    model->addJobs({fileUrl("/m/c.mov")});
    world.tasks->runHeld();
    // The posted closure holds only a weak_ptr to the model's anchor, so after reset its lock
    // yields nothing and applyProbe is not called.
    model.reset();
    world.queue->drain();  // must not touch the destroyed model
}

TEST_F(ProbeApplied, ProbesOfSeveralFilesRunIndependently) {
    world.launcher->probeAnswers.emplace(fqcWorkerPath, ran(sdkStreams));
    model->addJobs({fileUrl("/m/a.mov"), fileUrl("/m/b.mov"), fileUrl("/m/c.mov")});
    // One held task per file.
    EXPECT_EQ(world.tasks->held.size(), 3u);
    world.tasks->runHeld();
    world.queue->drain();
    // Each job received its own result.
    for (const Job& job : model->jobs()) EXPECT_EQ(job.detail, "16 \xC3\x97 8 \xC2\xB7 25.00 fps \xC2\xB7 2.0 s\nHap1");
}

}  // namespace
}  // namespace converter
