#include "Framequill_Converter/model/converter_model.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Framequill_Converter/model/fake_services_testing.hpp"
#include "Framequill_Converter/model/file_url.hpp"

namespace converter {
namespace {

using testing::FakeWorld;
using testing::fqcWorkerPath;
using testing::hostWorkerPath;

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.tasks->hold = true;  // probes never answer here
        model = world.makeModel();
    }
    void add(std::initializer_list<const char*> names) {
        std::vector<std::string> urls;
        for (const char* name : names) urls.push_back(fileUrl(std::string("/m/") + name));
        model->addJobs(urls);
    }
    Job& job(std::size_t index) { return const_cast<Job&>(model->jobs().at(index)); }
    testing::StartedWorker& worker(std::size_t index) { return world.launcher->started.at(index); }
    // The worker's side: output chunks, then its end, then the main thread's turn.
    void say(std::size_t index, const std::string& chunk) {
        worker(index).streams.output(chunk);
        world.queue->drain();
    }
    void end(std::size_t index, ProcessExit exit, std::string tail = "") {
        worker(index).streams.ended(exit, std::move(tail));
        world.queue->drain();
    }

    FakeWorld world;
    std::unique_ptr<ConverterModel> model;
};

TEST_F(QueueTest, WorkerAndCommandLineFollowProfileAndOptions) {
    const std::string defaultsJson = *ExportOptions{}.json();
    ExportOptions bitrate;
    bitrate.audioBitrate = 320;
    ExportOptions resized;
    resized.width = 1280;
    struct Case {
        const char* profile;
        std::optional<ExportOptions> options;
        std::filesystem::path executable;
        std::optional<std::string> optionsArgument;
    };
    const Case cases[] = {
        {"fqc-standard", std::nullopt, fqcWorkerPath, std::nullopt},
        {"fqc-high", ExportOptions{}, fqcWorkerPath, std::nullopt},
        {"fqc-high", bitrate, fqcWorkerPath, std::nullopt},
        {"fqc-high", resized, hostWorkerPath, *resized.json()},
        {"prores-hq", std::nullopt, hostWorkerPath, defaultsJson},
        {"prores-hq", ExportOptions{}, hostWorkerPath, defaultsJson},
        {"hap-alpha", bitrate, hostWorkerPath, *bitrate.json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        Job job;
        job.source = "/m/My Clip.mov";
        job.output = "/out/My Clip_x.mov";
        job.profile = c.profile;
        job.options = c.options;
        const auto spec = model->conversionCommand(job);
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->executable, c.executable);
        std::vector<std::string> expected{"convert", "/m/My Clip.mov", "/out/My Clip_x.mov", c.profile};
        if (c.optionsArgument) expected.push_back(*c.optionsArgument);
        EXPECT_EQ(spec->arguments, expected);
    }
    EXPECT_EQ(nlohmann::json::parse(defaultsJson).size(), 9u);
}

TEST_F(QueueTest, OptionsThatCannotBeWrittenFailTheJobInsteadOfConvertingWithDefaults) {
    add({"a.mov", "b.mov"});
    job(0).options = ExportOptions{};
    job(0).options->fps = "\xFF";
    job(0).profile = "fqc-high10";
    EXPECT_FALSE(model->conversionCommand(job(0)));
    model->startBatch(false);
    EXPECT_EQ(job(0).state, "Failed");
    EXPECT_EQ(job(0).detail, unencodableOptions);
    ASSERT_EQ(world.launcher->started.size(), 1u);
    EXPECT_EQ(worker(0).spec.arguments[1], "/m/b.mov");
    EXPECT_EQ(job(1).state, "Encoding");
}

TEST_F(QueueTest, NothingStartableChangesNothing) {
    add({"a.mov", "b.mov", "c.mov"});
    job(0).state = "Done";
    job(1).isFQC = true;
    job(1).state = "Ready";  // an FQC source with an FQC profile, whatever its state says
    job(2).state = "Failed";
    model->startBatch(false);
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->tab(), "Convert");
    EXPECT_TRUE(world.launcher->started.empty());
    EXPECT_TRUE(model->batchIDs().empty());

    job(2).state = "Ready";
    model->setSelected({job(0).id});
    model->startBatch(true);
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(world.launcher->started.empty());
}

TEST_F(QueueTest, BatchRunsJobsOneAfterAnotherInListOrder) {
    add({"a.mov", "b.mov", "c.mov"});
    model->setSelected({job(2).id, job(0).id});
    model->startBatch(true);
    EXPECT_TRUE(model->running());
    EXPECT_EQ(model->tab(), "Queue");
    EXPECT_EQ(model->batchIDs(), (std::set<JobId>{job(0).id, job(2).id}));
    ASSERT_EQ(world.launcher->started.size(), 1u);
    EXPECT_EQ(worker(0).spec.arguments[1], "/m/a.mov");
    EXPECT_EQ(job(0).state, "Encoding");
    EXPECT_TRUE(model->hasProcess());

    model->startBatch(false);  // already running
    EXPECT_EQ(world.launcher->started.size(), 1u);

    say(0, "{\"event\":\"complete\",\"percent\":100,\"seconds\":4.5}\n");
    end(0, ProcessExit::code(0));
    EXPECT_EQ(job(0).state, "Done");
    EXPECT_EQ(job(0).progress, 100);
    EXPECT_EQ(job(0).seconds, 4.5);
    ASSERT_EQ(world.launcher->started.size(), 2u);
    EXPECT_EQ(worker(1).spec.arguments[1], "/m/c.mov");
    EXPECT_EQ(job(1).state, "Ready");

    end(1, ProcessExit::code(0));
    EXPECT_FALSE(model->running());
    EXPECT_FALSE(model->hasProcess());
    EXPECT_EQ(model->batchIDs().size(), 2u);  // kept after the batch
    EXPECT_EQ(world.launcher->started.size(), 2u);
}

TEST_F(QueueTest, EditsBetweenJobsTakeEffectAndNewJobsStayOut) {
    add({"a.mov", "b.mov", "c.mov"});
    model->startBatch(false);
    // While a.mov encodes: b.mov is removed, c.mov changes profile, d.mov is added.
    model->remove(model->jobs()[1]);
    model->setSelected({job(1).id});
    model->setProfile("hevc");
    add({"d.mov"});
    end(0, ProcessExit::code(0));
    ASSERT_EQ(world.launcher->started.size(), 2u);
    EXPECT_EQ(worker(1).spec.executable, hostWorkerPath);
    EXPECT_EQ(worker(1).spec.arguments[3], "hevc");
    // A finished job of this batch queued again is converted again in the same run.
    model->queueAgain(model->jobs()[0]);
    end(1, ProcessExit::code(0));
    ASSERT_EQ(world.launcher->started.size(), 3u);
    EXPECT_EQ(worker(2).spec.arguments[1], "/m/a.mov");
    end(2, ProcessExit::code(0));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(job(2).state, "Ready");  // d.mov
}

TEST_F(QueueTest, EventLinesAreAppliedWhenTheirLineFeedArrives) {
    add({"a.mov"});
    model->startBatch(false);
    say(0, "{\"event\":\"progress\",\"percent\":12.5,\"sec");
    EXPECT_EQ(job(0).progress, 0);
    EXPECT_EQ(model->buffer(), "{\"event\":\"progress\",\"percent\":12.5,\"sec");
    say(0, "onds\":1.25}\n{\"event\":\"progress\",\"percent\":47.29999923706055,\"seconds\":3.0}\n{\"event\"");
    EXPECT_EQ(job(0).progress, 47.29999923706055);
    EXPECT_EQ(job(0).seconds, 3.0);
    EXPECT_EQ(model->buffer(), "{\"event\"");
    // host-worker's form: an integer percent, frames, keys in any order.
    say(0, ":\"progress\",\"percent\":0,\"seconds\":3.5}\n{\"frames\":50,\"seconds\":4,\"percent\":100,\"event\":\"complete\"}\n");
    EXPECT_EQ(job(0).progress, 100);
    EXPECT_EQ(job(0).seconds, 4);
    EXPECT_EQ(model->buffer(), "");
    // Lines that are not objects, and keys of other types, change nothing.
    say(0, "\n\nnot json\n[1,2]\n42\n{\"percent\":\"50\",\"seconds\":null}\n{\"event\":\"progress\"}\n");
    EXPECT_EQ(job(0).progress, 100);
    EXPECT_EQ(job(0).seconds, 4);
    EXPECT_FALSE(model->workerReportedError());
    // A last line without its line feed is never read.
    say(0, "{\"event\":\"progress\",\"percent\":7}");
    end(0, ProcessExit::code(0));
    EXPECT_EQ(job(0).progress, 100);
    EXPECT_EQ(job(0).state, "Done");
}

TEST_F(QueueTest, OutputForJobsNotEncodingIsDropped) {
    add({"a.mov", "b.mov"});
    model->startBatch(false);
    model->handleWorkerOutput("{\"percent\":50}\n", job(1).id);
    model->handleWorkerOutput("{\"percent\":50}\n", JobId::random());
    EXPECT_EQ(job(1).progress, 0);
    EXPECT_EQ(model->buffer(), "");
    // An FQC probe that lands during the conversion makes the job "Preview only".
    job(0).state = "Preview only";
    model->handleWorkerOutput("{\"percent\":50", job(0).id);
    EXPECT_EQ(model->buffer(), "");
}

TEST_F(QueueTest, FinalStateForEachEnding) {
    struct Case {
        const char* what;
        std::string lines;
        ProcessExit exit;
        std::string tail;
        bool stop;
        std::string state;
        std::string detail;
        double progress;
    };
    const std::string progress = "{\"event\":\"progress\",\"percent\":40,\"seconds\":2}\n";
    const Case cases[] = {
        {"success", progress, ProcessExit::code(0), "noise", false, "Done", "Reading metadata\xE2\x80\xA6", 100},
        {"success as the stop arrives", progress, ProcessExit::code(0), "", true, "Done",
         "Reading metadata\xE2\x80\xA6", 100},
        {"cancelled by the worker", progress, ProcessExit::code(130), "bye", false, "Cancelled",
         "Reading metadata\xE2\x80\xA6", 40},
        {"stopped, worker failed", progress, ProcessExit::code(1), "", true, "Cancelled",
         "Reading metadata\xE2\x80\xA6", 40},
        {"stopped, worker killed", progress, ProcessExit::signal(15), "", true, "Cancelled",
         "Reading metadata\xE2\x80\xA6", 40},
        {"error event", progress + "{\"event\":\"error\",\"message\":\"Output already exists\"}\n",
         ProcessExit::code(1), "trace", false, "Failed", "Output already exists", 40},
        {"error event without message", "{\"event\":\"error\"}\n", ProcessExit::code(1), "", false, "Failed",
         "Conversion failed", 0},
        {"error event with a number for message", "{\"event\":\"error\",\"message\":3}\n", ProcessExit::code(1), "",
         false, "Failed", "Conversion failed", 0},
        {"silent failure", "", ProcessExit::code(1), "", false, "Failed", "Encoder stopped (exit code 1).", 0},
        {"failure with a tail", progress, ProcessExit::code(2), "bad thing\nworse thing", false, "Failed",
         "Encoder stopped (exit code 2).\nbad thing\nworse thing", 40},
        {"crash", "", ProcessExit::signal(11), "Segmentation fault", false, "Failed",
         "Encoder stopped (signal 11).\nSegmentation fault", 0},
        {"an error then success", "{\"event\":\"error\",\"message\":\"odd\"}\n", ProcessExit::code(0), "", false,
         "Done", "odd", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWorld fresh;
        fresh.tasks->hold = true;
        world = fresh;
        model = world.makeModel();
        add({"a.mov"});
        model->startBatch(false);
        if (!c.lines.empty()) say(0, c.lines);
        if (c.stop) {
            model->stopBatch();
            EXPECT_EQ(worker(0).process->terminations, 1);
        }
        end(0, c.exit, c.tail);
        EXPECT_EQ(job(0).state, c.state);
        EXPECT_EQ(job(0).detail, c.detail);
        EXPECT_EQ(job(0).progress, c.progress);
        EXPECT_FALSE(model->running());
    }
}

// The list row draws `detail`, `state` and `progress`, the queue's card `seconds` too: once
// a job is reset, none of them may still tell of the run before, neither while it waits nor
// when it starts again.
TEST_F(QueueTest, EveryResetClearsWhatTheRowShowedOfThePreviousRun) {
    const std::string summary = "1920 \u00D7 1080 \u00B7 25.00 fps \u00B7 12.0 s\napcn";
    struct Ending {
        const char* what;
        std::string lines;
        ProcessExit exit;
        std::string state;
    };
    const Ending endings[] = {
        {"cancelled",
         "{\"event\":\"progress\",\"percent\":38,\"seconds\":42.3}\n{\"event\":\"error\",\"message\":\"Conversion cancelled\"}\n",
         ProcessExit::code(130), "Cancelled"},
        {"failed with a message",
         "{\"event\":\"progress\",\"percent\":3,\"seconds\":0.4}\n{\"event\":\"error\",\"message\":\"Output already exists\"}\n",
         ProcessExit::code(1), "Failed"},
        {"failed silently", "{\"event\":\"progress\",\"percent\":12,\"seconds\":2.5}\n", ProcessExit::signal(11), "Failed"},
        {"finished", "{\"event\":\"complete\",\"percent\":100,\"seconds\":195.6}\n", ProcessExit::code(0), "Done"},
    };
    struct Reset {
        const char* what;
        std::function<void(ConverterModel&, Job&)> apply;
    };
    const Reset resets[] = {
        {"queue again", [](ConverterModel& m, Job& j) { m.queueAgain(j); }},
        {"profile", [](ConverterModel& m, Job&) { m.setProfile("hevc"); }},
        {"options", [](ConverterModel& m, Job&) { m.updateOptions([](ExportOptions& o) { o.width = 640; }); }},
        {"suffix", [](ConverterModel& m, Job&) { m.setSuffix("_again"); }},
        {"folder", [](ConverterModel& m, Job&) { m.chooseOutputFolder(false); }},
        {"Job.reset()", [](ConverterModel&, Job& j) { j.reset(); }},
    };
    for (const Ending& ending : endings) {
        for (const Reset& reset : resets) {
            SCOPED_TRACE(std::string(ending.what) + ", then " + reset.what);
            FakeWorld fresh;
            fresh.tasks->hold = true;
            fresh.panels->folder = "/elsewhere";
            world = fresh;
            model = world.makeModel();
            add({"a.mov"});
            model->applyProbe(job(0).id, ProbeSummary{summary, false});
            model->startBatch(false);
            say(0, ending.lines);
            end(0, ending.exit);
            ASSERT_EQ(job(0).state, ending.state);
            ASSERT_GT(job(0).seconds, 0);
            if (ending.state != "Done") {
                ASSERT_NE(job(0).detail, summary);
            }

            reset.apply(*model, job(0));
            EXPECT_EQ(job(0).state, "Ready");
            EXPECT_EQ(job(0).progress, 0);
            EXPECT_EQ(job(0).seconds, 0);
            EXPECT_EQ(job(0).detail, summary);

            model->startBatch(false);
            EXPECT_EQ(job(0).state, "Encoding");
            EXPECT_EQ(job(0).seconds, 0);
            say(1, "{\"event\":\"progress\",\"percent\":10,\"seconds\":1}\n");
            EXPECT_EQ(job(0).progress, 10);
            EXPECT_EQ(job(0).seconds, 1);
            EXPECT_EQ(job(0).detail, summary);
            end(1, ProcessExit::code(0));
            EXPECT_EQ(job(0).state, "Done");
            EXPECT_EQ(job(0).detail, summary);
        }
    }
}

// What a reset shows again is what the probe said last, also when it answered mid-run.
TEST_F(QueueTest, AResetShowsTheProbesLatestWord) {
    add({"a.mov", "b.mov"});
    model->startBatch(false);
    say(0, "{\"event\":\"error\",\"message\":\"Output already exists\"}\n");
    model->applyProbe(job(0).id, ProbeSummary{"640 \u00D7 360\navc1", false});
    model->applyProbe(job(1).id, std::unexpected(LaunchError{"No such file or directory"}));
    EXPECT_EQ(job(0).detail, "Output already exists");  // the run's own word while it runs
    end(0, ProcessExit::code(1));
    model->queueAgain(job(0));
    EXPECT_EQ(job(0).detail, "640 \u00D7 360\navc1");
    // A probe that could not run at all stays the job's word.
    EXPECT_EQ(job(1).state, "Failed");
    job(1).reset();
    EXPECT_EQ(job(1).state, "Ready");
    EXPECT_EQ(job(1).detail, "No such file or directory");
}

TEST_F(QueueTest, StopEndsTheBatchAndLeavesTheRestReady) {
    add({"a.mov", "b.mov", "c.mov"});
    model->startBatch(false);
    end(0, ProcessExit::code(0));
    model->stopBatch();
    EXPECT_TRUE(model->stopRequested());
    EXPECT_TRUE(model->running());  // until the worker has ended
    EXPECT_EQ(worker(1).process->terminations, 1);
    end(1, ProcessExit::code(130));
    EXPECT_EQ(job(1).state, "Cancelled");
    EXPECT_EQ(job(2).state, "Ready");
    EXPECT_FALSE(model->running());
    EXPECT_EQ(world.launcher->started.size(), 2u);

    // A new batch clears the stop request.
    model->startBatch(false);
    EXPECT_FALSE(model->stopRequested());
    EXPECT_EQ(world.launcher->started.size(), 3u);
    EXPECT_EQ(worker(2).spec.arguments[1], "/m/c.mov");
}

TEST_F(QueueTest, ExitStatus130WithoutAStopGoesOn) {
    add({"a.mov", "b.mov"});
    model->startBatch(false);
    end(0, ProcessExit::code(130));
    EXPECT_EQ(job(0).state, "Cancelled");
    EXPECT_TRUE(model->running());
    EXPECT_EQ(job(1).state, "Encoding");
}

TEST_F(QueueTest, AWorkerThatCannotStartFailsOnlyItsJob) {
    add({"a.mov", "b.mov", "c.mov"});
    world.launcher->startFailures = {LaunchError{"gone 1"}, LaunchError{"gone 2"}, std::nullopt};
    model->startBatch(false);
    EXPECT_EQ(job(0).state, "Failed");
    EXPECT_EQ(job(0).detail, "gone 1");
    EXPECT_EQ(job(1).state, "Failed");
    EXPECT_EQ(job(1).detail, "gone 2");
    EXPECT_EQ(job(2).state, "Encoding");
    EXPECT_TRUE(model->running());

    world.launcher->startFailures = {LaunchError{"gone 3"}};
    model->queueAgain(model->jobs()[0]);
    end(0, ProcessExit::code(0));
    EXPECT_EQ(job(0).state, "Failed");
    EXPECT_FALSE(model->running());
    EXPECT_FALSE(model->hasProcess());
}

TEST_F(QueueTest, WorkerStateIsFreshForEachJob) {
    add({"a.mov", "b.mov"});
    model->startBatch(false);
    say(0, "{\"event\":\"error\",\"message\":\"first\"}\n{\"event\":\"prog");
    EXPECT_TRUE(model->workerReportedError());
    end(0, ProcessExit::code(1));
    EXPECT_EQ(job(0).detail, "first");
    EXPECT_FALSE(model->workerReportedError());
    EXPECT_EQ(model->buffer(), "");
    end(1, ProcessExit::code(3));
    EXPECT_EQ(job(1).detail, "Encoder stopped (exit code 3).");
}

TEST_F(QueueTest, AJobRemovedWhileEncodingIsNotFinishedButTheBatchGoesOn) {
    add({"a.mov", "b.mov"});
    model->startBatch(false);
    job(0).state = "Done";  // only so that it can be removed in this test
    model->remove(model->jobs()[0]);
    end(0, ProcessExit::code(1));
    ASSERT_EQ(model->jobs().size(), 1u);
    EXPECT_EQ(job(0).state, "Encoding");
}

TEST_F(QueueTest, QuitWaitsForTheStoppedBatch) {
    int continued = 0;
    model->continueTermination = [&] { ++continued; };
    add({"a.mov", "b.mov"});
    model->startBatch(false);
    model->setQuitWhenStopped(true);
    model->stopBatch();
    EXPECT_EQ(continued, 0);
    end(0, ProcessExit::signal(15));
    EXPECT_EQ(job(0).state, "Cancelled");
    EXPECT_EQ(continued, 1);
    EXPECT_FALSE(model->running());
}

TEST_F(QueueTest, EventsAfterTheModelIsGoneAreDropped) {
    add({"a.mov"});
    model->startBatch(false);
    auto streams = worker(0).streams;
    model.reset();
    streams.output("{\"percent\":5}\n");
    streams.ended(ProcessExit::code(0), "");
    world.queue->drain();
}

}  // namespace
}  // namespace converter
