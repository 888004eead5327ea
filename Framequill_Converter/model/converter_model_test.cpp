/*
 * Exercises ConverterModel against a FakeWorld whose task runner holds probes back, so each test
 * sees the job list exactly as its own calls left it. Most tests add jobs from file URLs inside a
 * fresh temporary folder and force states such as Encoding or Done straight into the jobs. They
 * then check output names, selection and state after an edit, a folder choice, a removal or a
 * requeue. Names are checked against real files on disk, since a name already present there counts
 * as taken. Observers, choosing files through the fake panels and locating the worker programs are
 * covered at the end.
 */
#include "Framequill_Converter/model/converter_model.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Framequill_Converter/model/fake_services_testing.hpp"
#include "Framequill_Converter/model/file_url.hpp"
#include "Framequill_Converter/model/unicode_text.hpp"

namespace converter {
namespace {

namespace fs = std::filesystem;
using testing::FakeWorld;

// Each test gets its own temporary folder, fake services and model; TearDown deletes the folder
// and everything the tests wrote into it.
class ConverterModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fq-model-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern names the
        // created folder only once this succeeds.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        world.tasks->hold = true;  // probes stay out of the way unless a test runs them
        // The model is built after hold is set, so even probes started by the first addJobs are
        // held.
        model = world.makeModel();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes one byte so the file exists on disk and occupies its name for the model's uniqueness
    // checks.
    fs::path touch(const std::string& name) {
        std::ofstream(dir / name) << "x";
        return dir / name;
    }
    std::string url(const std::string& name) const { return fileUrl(dir / name); }
    std::string outputName(std::size_t index) const { return model->jobs().at(index).output.filename().string(); }
    // Writes go straight into the model's storage and bypass every setter: no observer hears of
    // them and no output is renamed. This lets a test put a job into Encoding or Done without
    // running a batch.
    Job& mutableJob(std::size_t index) { return const_cast<Job&>(model->jobs().at(index)); }
    // Maps list positions to ids; the selection is a set, so the order given here does not matter.
    void selectOnly(std::initializer_list<std::size_t> indices) {
        std::set<JobId> ids;
        for (std::size_t i : indices) ids.insert(model->jobs().at(i).id);
        model->setSelected(ids);
    }

    fs::path dir;
    FakeWorld world;
    std::unique_ptr<ConverterModel> model;
};

// A fresh model has no jobs, no selection, no message and no running process, and reports the fake
// world's two worker paths.
TEST_F(ConverterModelTest, StartsEmptyOnTheConvertTab) {
    EXPECT_TRUE(model->jobs().empty());
    EXPECT_TRUE(model->selected().empty());
    EXPECT_EQ(model->tab(), "Convert");
    EXPECT_FALSE(model->running());
    EXPECT_FALSE(model->message());
    EXPECT_FALSE(model->hasProcess());
    EXPECT_EQ(model->worker(), testing::fqcWorkerPath);
    EXPECT_EQ(model->hostWorker(), testing::hostWorkerPath);
}

TEST_F(ConverterModelTest, OutputNamesCountPastFilesAndOtherJobs) {
    touch("Clip.mov");
    touch("Clip_fqc-standard.mov");
    touch("b.mov");
    touch("b_fqc-standard_1.mov");  // a gap below is used, not skipped
    // Worked through: Clip.mov and Clip_fqc-standard.mov are on disk, so job 0 gets counter 1.
    // a.mov and a.mp4 both end in .mov, so the second takes a_fqc-standard_1. Only the last
    // extension of Clip.final.mov is dropped, and noext simply gains the tag and .mov.
    model->addJobs({url("Clip.mov"), url("a.mov"), url("a.mp4"), url("Clip.final.mov"), url("noext"), url("b.mov")});
    ASSERT_EQ(model->jobs().size(), 6u);
    EXPECT_EQ(model->jobs()[0].output, dir / "Clip_fqc-standard_1.mov");
    EXPECT_EQ(outputName(1), "a_fqc-standard.mov");
    EXPECT_EQ(outputName(2), "a_fqc-standard_1.mov");
    EXPECT_EQ(outputName(3), "Clip.final_fqc-standard.mov");
    EXPECT_EQ(outputName(4), "noext_fqc-standard.mov");
    EXPECT_EQ(outputName(5), "b_fqc-standard.mov");
    // Every new job starts Ready on the default profile, with a placeholder detail until its held
    // probe reports.
    for (const Job& job : model->jobs()) {
        EXPECT_EQ(job.state, "Ready");
        EXPECT_EQ(job.detail, "Reading metadata\xE2\x80\xA6");
        EXPECT_EQ(job.profile, "fqc-standard");
    }
}

TEST_F(ConverterModelTest, UniqueOutputRules) {
    touch("Clip.mov");
    // Neither path is a regular file: one is a symlink to a missing target, the other a folder.
    fs::create_symlink(dir / "nowhere", dir / "Clip_hevc.mov");
    fs::create_directory(dir / "Clip_h264.mov");
    model->addJobs({url("Clip.mov")});
    const JobId own = model->jobs()[0].id;
    // A suffix of nullopt means the profile tag is used, an empty string means no tag at all, and
    // excluding names a job whose own output does not count as taken.
    struct Case {
        std::optional<std::string> suffix;
        std::string profile;
        std::optional<JobId> excluding;
        std::string name;
    };
    // Nothing on disk holds Clip_fqc-standard.mov, so in the first case only the job added above
    // takes it; passing that job's id as excluding frees the name again.
    const Case cases[] = {
        {std::nullopt, "fqc-standard", std::nullopt, "Clip_fqc-standard_1.mov"},  // the job's own name
        {std::nullopt, "fqc-standard", own, "Clip_fqc-standard.mov"},
        {std::string(""), "fqc-standard", std::nullopt, "Clip_1.mov"},  // the source itself exists
        {std::string("-web"), "hevc", std::nullopt, "Clip-web.mov"},
        {std::nullopt, "hevc", std::nullopt, "Clip_hevc_1.mov"},  // a dangling link is taken
        {std::nullopt, "h264", std::nullopt, "Clip_h264_1.mov"},  // so is a folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Source and folder are the same for every call; only suffix, profile and exclusion vary,
        // so any difference in the result comes from those alone.
        EXPECT_EQ(model->uniqueOutput(dir / "Clip.mov", dir, c.suffix, c.profile, c.excluding), dir / c.name);
    }
}

// Every name the model makes is one the file system takes: at most NAME_MAX bytes of whole
// characters, ending in its tag, counter and ".mov", with no more of the source's name (or,
// past that, of the suffix) given up than needed.
TEST_F(ConverterModelTest, LongNamesAreShortenedToFitTheFileSystem) {
    // Builds a name from whole copies of one encoded character, so any cut the model makes must
    // land between copies.
    auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    // Checks one output name: within NAME_MAX, valid UTF-8, ending in the expected tag, counter
    // and extension, beginning with an unbroken prefix of kept, and creatable on disk.
    auto expectWritable = [](const fs::path& output, std::string_view kept, std::string_view ending) {
        const std::string name = output.filename().string();
        EXPECT_LE(name.size(), std::size_t{NAME_MAX}) << name;
        EXPECT_EQ(decodeUtf8Lossy(name), name) << "half a character at the cut";
        ASSERT_TRUE(name.ends_with(ending)) << name;
        const std::string_view front = std::string_view(name).substr(0, name.size() - ending.size());
        EXPECT_TRUE(kept.starts_with(front)) << name;
        // Either all of kept survived, or the name is within four bytes of the limit. Four bytes
        // is the longest UTF-8 character, so backing a cut up to a character boundary loses at
        // most three bytes more than needed.
        EXPECT_TRUE(front.size() == kept.size() || name.size() + 4 > NAME_MAX) << "shortened too far: " << name;
        // O_EXCL fails if the name already exists, so success shows the file system accepts the
        // name and the model did not hand out one already on disk; the created file then takes
        // that name for later calls.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    };
    struct Case {
        const char* what;
        std::string base;
    };
    // The bases are 251, 250, 249, 248 and 247 bytes before .mov, so where NAME_MAX is 255 any tag
    // forces the model to trim the base. The mixed case's single leading byte shifts where
    // character boundaries fall relative to the pure case.
    const Case cases[] = {
        {"ASCII", std::string(251, 'a')},
        {"two-byte", repeat("\xC3\xA9", 125)},
        {"CJK", repeat("\xE3\x81\x82", 83)},
        {"four-byte", repeat("\xF0\x9F\x8E\xAC", 62)},
        {"mixed", "x" + repeat("\xE3\x81\x82", 82)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own subfolder, so names made for earlier cases cannot collide with
        // this one.
        const fs::path folder = dir / c.what;
        fs::create_directory(folder);
        const fs::path source = folder / (c.base + ".mov");
        std::ofstream(source) << "x";
        ASSERT_TRUE(fs::exists(source));

        // Adding, then changing the profile.
        model->addJobs({fileUrl(source)});
        // addJobs appends and selects only this new job, so the profile and suffix calls below
        // change it alone.
        const std::size_t at = model->jobs().size() - 1;
        expectWritable(model->jobs()[at].output, c.base, "_fqc-standard.mov");
        model->setProfile("prores-4444");
        expectWritable(model->jobs()[at].output, c.base, "_prores-4444.mov");
        // The counter, into two digits, each time the last name was taken.
        for (int n = 1; n <= 11; ++n) {
            model->setProfile("prores-4444");
            expectWritable(model->jobs()[at].output, c.base, "_prores-4444_" + std::to_string(n) + ".mov");
        }
        // A suffix too long for any name gives way too; the counter still follows it.
        const std::string suffix = "_" + repeat("\xC3\xBC", 150);
        model->setSuffix(suffix);
        expectWritable(model->jobs()[at].output, suffix, ".mov");
        // The suffix-only name now exists on disk, created by the check above, so queueAgain moves
        // to counter 1.
        model->queueAgain(model->jobs()[at]);
        expectWritable(model->jobs()[at].output, suffix, "_1.mov");
        model->setSuffix("");  // the source itself holds the bare name
        expectWritable(model->jobs()[at].output, c.base, "_1.mov");
        // Clears the selection so no later call can touch this job.
        model->setSelected({});
    }
}

TEST_F(ConverterModelTest, AddingSelectsExactlyTheGivenFilesAndSkipsOthers) {
    model->addJobs({url("a.mov"), url("b.mov")});
    ASSERT_EQ(model->jobs().size(), 2u);
    EXPECT_EQ(world.tasks->held.size(), 2u);
    const JobId a = model->jobs()[0].id, b = model->jobs()[1].id;
    EXPECT_EQ(model->selected(), (std::set<JobId>{a, b}));

    // Of these, b.mov is already listed, the https and malformed entries are not file URLs, and
    // only c.mov is new. The selection becomes exactly the listed files among those given, the
    // existing b job included.
    model->addJobs({url("b.mov"), "https://example.com/c.mov", "not a url", url("c.mov")});
    ASSERT_EQ(model->jobs().size(), 3u);
    EXPECT_EQ(world.tasks->held.size(), 3u);  // one new probe only
    EXPECT_EQ(model->jobs()[1].id, b);
    EXPECT_EQ(model->selected(), (std::set<JobId>{b, model->jobs()[2].id}));

    // An add with no usable file still replaces the selection, leaving it empty.
    model->addJobs({"https://example.com/a.mov"});
    EXPECT_TRUE(model->selected().empty());
}

TEST_F(ConverterModelTest, SelectionQueriesKeepListOrder) {
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov")});
    // Selected in reverse, yet the queries below return a before c, in list order.
    selectOnly({2, 0});
    ASSERT_EQ(model->selectedJobs().size(), 2u);
    EXPECT_EQ(model->selectedJobs()[0].source, dir / "a.mov");
    EXPECT_EQ(model->selectedJobs()[1].source, dir / "c.mov");
    EXPECT_EQ(model->firstSelectedJob()->source, dir / "a.mov");
    // An Encoding job stays selected but drops out of editableSelection.
    mutableJob(0).state = "Encoding";
    ASSERT_EQ(model->editableSelection().size(), 1u);
    EXPECT_EQ(model->editableSelection()[0].source, dir / "c.mov");
    model->setSelected({});
    EXPECT_FALSE(model->firstSelectedJob());
    model->selectAll();
    EXPECT_EQ(model->selected().size(), 3u);
}

TEST_F(ConverterModelTest, EditsApplyOnlyToSelectedJobsThatAreNotEncoding) {
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov"), url("d.mov")});
    mutableJob(0).state = "Done";
    mutableJob(0).progress = 100;
    mutableJob(0).seconds = 3;
    mutableJob(1).state = "Encoding";
    mutableJob(1).progress = 40;
    mutableJob(2).isFQC = true;
    mutableJob(2).state = "Preview only";
    // Job 0 is Done, job 1 Encoding, job 2 a preview-only FQC source; job 3 stays unselected as a
    // control.
    selectOnly({0, 1, 2});

    struct Edit {
        const char* what;
        std::function<void(ConverterModel&)> apply;
    };
    const Edit edits[] = {
        {"profile", [](ConverterModel& m) { m.setProfile("hevc"); }},
        {"options", [](ConverterModel& m) { m.updateOptions([](ExportOptions& o) { o.width = 640; }); }},
        {"suffix", [](ConverterModel& m) { m.setSuffix("_x"); }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        // Copies are taken before each edit, so each check compares with that edit's own starting
        // point.
        const Job before1 = model->jobs()[1], before3 = model->jobs()[3];
        edit.apply(*model);
        // The encoding job and the unselected one are untouched.
        EXPECT_EQ(model->jobs()[1].state, "Encoding");
        EXPECT_EQ(model->jobs()[1].progress, 40);
        EXPECT_EQ(model->jobs()[1].profile, before1.profile);
        EXPECT_EQ(model->jobs()[1].options, before1.options);
        EXPECT_EQ(model->jobs()[1].suffix, before1.suffix);
        EXPECT_EQ(model->jobs()[1].output, before1.output);
        EXPECT_EQ(model->jobs()[3].profile, before3.profile);
        EXPECT_EQ(model->jobs()[3].output, before3.output);
        // Edited jobs return to their start state.
        EXPECT_EQ(model->jobs()[0].state, "Ready");
        EXPECT_EQ(model->jobs()[0].progress, 0);
        EXPECT_EQ(model->jobs()[0].seconds, 0);
    }
    EXPECT_EQ(model->jobs()[0].profile, "hevc");
    EXPECT_EQ(model->jobs()[0].options->width, 640);
    EXPECT_EQ(model->jobs()[0].suffix, "_x");
    // The suffix stands in place of the profile tag in the name, so a.mov with suffix _x becomes
    // a_x.mov.
    EXPECT_EQ(outputName(0), "a_x.mov");
    // The FQC source became convertible with "hevc" and stays so.
    EXPECT_EQ(model->jobs()[2].state, "Ready");
    EXPECT_EQ(model->jobs()[2].profile, "hevc");
    EXPECT_EQ(outputName(2), "c_x.mov");

    // Switching back to an FQC profile puts the FQC source back into Preview only.
    model->setProfile("fqc-high");
    EXPECT_EQ(model->jobs()[2].state, "Preview only");
}

TEST_F(ConverterModelTest, ProfileAndSuffixRenameButOptionsDoNot) {
    model->addJobs({url("a.mov")});
    model->setProfile("prores-hq");
    EXPECT_EQ(outputName(0), "a_prores-hq.mov");
    // Options change no part of the name, so the output stays as it was.
    model->updateOptions([](ExportOptions& o) { o.fps = "25"; });
    EXPECT_EQ(outputName(0), "a_prores-hq.mov");
    EXPECT_EQ(model->jobs()[0].options->fps, "25");
    model->updateOptions([](ExportOptions& o) { o.audioBitrate = 320; });
    EXPECT_EQ(model->jobs()[0].options->fps, "25");  // edits accumulate
    EXPECT_EQ(model->jobs()[0].options->audioBitrate, 320);

    // Path separators and colons are stripped from a suffix: a/b:c is kept as abc, giving
    // aabc.mov.
    model->setSuffix("a/b:c");
    EXPECT_EQ(model->jobs()[0].suffix, "abc");
    EXPECT_EQ(outputName(0), "aabc.mov");
    // Control characters are stripped too, and nothing is left, so the name becomes the bare
    // a.mov.
    model->setSuffix("\x01\t");
    EXPECT_EQ(model->jobs()[0].suffix, "");  // stays empty, never none again
    EXPECT_EQ(outputName(0), "a.mov");
    // Once a.mov exists the bare name is taken, and setting the same empty suffix again moves the
    // job to a_1.mov.
    touch("a.mov");
    model->setSuffix("");
    EXPECT_EQ(outputName(0), "a_1.mov");
}

TEST_F(ConverterModelTest, RenamingAFinishedJobInPlaceCountsItsOwnFile) {
    model->addJobs({url("Clip.mov")});
    touch("Clip_fqc-standard.mov");  // its finished output
    mutableJob(0).state = "Done";
    // Re-applying the same profile to a Done job still renames it: its own finished file on disk
    // counts as taken, and the job goes back to Ready.
    model->setProfile("fqc-standard");
    EXPECT_EQ(outputName(0), "Clip_fqc-standard_1.mov");
    EXPECT_EQ(model->jobs()[0].state, "Ready");
}

TEST_F(ConverterModelTest, LaterJobsSeeTheNamesJustGivenToEarlierOnes) {
    fs::create_directory(dir / "x");
    fs::create_directory(dir / "y");
    // The same file name in two folders does not clash; each job keeps the plain tagged name.
    model->addJobs({fileUrl(dir / "x/a.mov"), fileUrl(dir / "y/a.mov")});
    EXPECT_EQ(model->jobs()[0].output, dir / "x/a_fqc-standard.mov");
    EXPECT_EQ(model->jobs()[1].output, dir / "y/a_fqc-standard.mov");
    world.panels->folder = dir;
    // With true, every job goes into the chosen folder, here the parent of x and y.
    model->chooseOutputFolder(true);
    // Both first move under the same name; the first job renamed still sees the second's.
    EXPECT_EQ(model->jobs()[0].output, dir / "a_fqc-standard_1.mov");
    EXPECT_EQ(model->jobs()[1].output, dir / "a_fqc-standard.mov");
}

TEST_F(ConverterModelTest, ChoosingAFolder) {
    fs::create_directory(dir / "out");
    std::ofstream(dir / "out/b_fqc-standard.mov") << "x";
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov")});
    mutableJob(0).state = "Failed";
    mutableJob(1).state = "Cancelled";
    mutableJob(2).state = "Encoding";
    const fs::path encodingOutput = model->jobs()[2].output;

    // Nothing editable selected: no panel at all.
    model->setSelected({});
    model->chooseOutputFolder(false);
    selectOnly({2});
    model->chooseOutputFolder(false);
    EXPECT_TRUE(world.panels->folderStarts.empty());

    // A cancelled panel changes nothing.
    selectOnly({1, 0});
    model->chooseOutputFolder(false);
    ASSERT_EQ(world.panels->folderStarts.size(), 1u);
    EXPECT_EQ(world.panels->folderStarts[0], dir);
    EXPECT_EQ(model->jobs()[0].state, "Failed");

    world.panels->folder = dir / "out";
    // Now the panel returns out. Job a takes the plain name, while b finds out/b_fqc-standard.mov
    // on disk and takes counter 1. Both return to Ready, and the Encoding job keeps its output.
    model->chooseOutputFolder(false);
    EXPECT_EQ(model->jobs()[0].output, dir / "out/a_fqc-standard.mov");
    EXPECT_EQ(model->jobs()[1].output, dir / "out/b_fqc-standard_1.mov");
    EXPECT_EQ(model->jobs()[0].state, "Ready");
    EXPECT_EQ(model->jobs()[1].state, "Ready");
    EXPECT_EQ(model->jobs()[2].output, encodingOutput);

    // The whole batch leaves the encoding job alone, selected or not.
    model->setSelected({});
    world.panels->folder = dir;
    // For the whole batch the panel opens with no starting folder; job 0 moves back to dir while
    // the Encoding job stays put.
    model->chooseOutputFolder(true);
    EXPECT_EQ(world.panels->folderStarts.back(), std::nullopt);
    EXPECT_EQ(model->jobs()[0].output, dir / "a_fqc-standard.mov");
    EXPECT_EQ(model->jobs()[2].output, encodingOutput);
    EXPECT_EQ(model->jobs()[2].state, "Encoding");
}

TEST_F(ConverterModelTest, RemovingLeavesEncodingJobs) {
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov")});
    mutableJob(0).state = "Encoding";
    mutableJob(1).state = "Done";
    const JobId a = model->jobs()[0].id, c = model->jobs()[2].id;
    selectOnly({0, 1});
    // The Encoding job survives removeSelected and stays selected, while the Done job and its
    // selection go.
    model->removeSelected();
    ASSERT_EQ(model->jobs().size(), 2u);
    EXPECT_EQ(model->jobs()[0].id, a);
    EXPECT_EQ(model->jobs()[1].id, c);
    EXPECT_EQ(model->selected(), std::set<JobId>{a});

    // Removing an Encoding job does nothing.
    model->remove(model->jobs()[0]);
    EXPECT_EQ(model->jobs().size(), 2u);
    model->selectAll();
    // Removing the last job also drops it from the selection.
    model->remove(model->jobs()[1]);
    ASSERT_EQ(model->jobs().size(), 1u);
    EXPECT_EQ(model->selected(), std::set<JobId>{a});
}

TEST_F(ConverterModelTest, QueueAgainGivesANewNameUnlessEncodingOrPreviewOnly) {
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov")});
    touch("a_fqc-standard.mov");
    mutableJob(0).state = "Done";
    mutableJob(0).progress = 100;
    mutableJob(0).seconds = 7;
    mutableJob(0).summary = "probed";
    mutableJob(0).detail = "from the last run";
    mutableJob(1).state = "Encoding";
    mutableJob(2).isFQC = true;
    mutableJob(2).state = "Preview only";
    const fs::path encodingOutput = model->jobs()[1].output, previewOutput = model->jobs()[2].output;

    // Job 0 finds a_fqc-standard.mov on disk, so it takes counter 1, resets to Ready with zero
    // progress and time, and gets its probe summary back as detail. The Encoding and Preview only
    // jobs are left as they were.
    for (std::size_t i = 0; i < 3; ++i) model->queueAgain(model->jobs()[i]);
    EXPECT_EQ(outputName(0), "a_fqc-standard_1.mov");
    EXPECT_EQ(model->jobs()[0].state, "Ready");
    EXPECT_EQ(model->jobs()[0].progress, 0);
    EXPECT_EQ(model->jobs()[0].seconds, 0);
    EXPECT_EQ(model->jobs()[0].detail, "probed");
    EXPECT_EQ(model->jobs()[1].state, "Encoding");
    EXPECT_EQ(model->jobs()[1].output, encodingOutput);
    EXPECT_EQ(model->jobs()[2].state, "Preview only");
    EXPECT_EQ(model->jobs()[2].output, previewOutput);
}

// A context menu holds its row's job as it was when it opened; the batch and the probe move
// on while it is open.
TEST_F(ConverterModelTest, QueueAgainAndRemoveFollowTheJobAsItIsNow) {
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov")});
    mutableJob(2).state = "Failed";
    // Snapshots are taken before the batch starts; the calls below pass these stale copies.
    const Job ready = model->jobs()[0], stillFQC = model->jobs()[1], failed = model->jobs()[2];
    const fs::path encodingOutput = ready.output, previewOutput = stillFQC.output;

    model->startBatch(false);  // the first job starts encoding
    mutableJob(1).isFQC = true;
    mutableJob(1).state = "Preview only";
    mutableJob(2).state = "Done";
    mutableJob(2).progress = 100;
    // ready was Ready when copied but is now Encoding, so neither queueAgain nor remove acts on
    // it; stillFQC is likewise now Preview only.
    model->queueAgain(ready);
    model->queueAgain(stillFQC);
    model->remove(ready);
    EXPECT_EQ(model->jobs().size(), 3u);
    EXPECT_EQ(model->jobs()[0].state, "Encoding");
    EXPECT_EQ(model->jobs()[0].output, encodingOutput);
    EXPECT_EQ(model->jobs()[1].state, "Preview only");
    EXPECT_EQ(model->jobs()[1].output, previewOutput);

    // And the other way: a job seen encoding that has finished since may be queued again.
    mutableJob(2).state = "Encoding";
    const Job seenEncoding = model->jobs()[2];
    mutableJob(2).state = "Done";
    // The copy says Encoding but the job is Done, so queueAgain resets it to Ready and remove
    // deletes it.
    model->queueAgain(seenEncoding);
    EXPECT_EQ(model->jobs()[2].state, "Ready");
    EXPECT_EQ(model->jobs()[2].progress, 0);
    model->remove(seenEncoding);
    EXPECT_EQ(model->jobs().size(), 2u);
    // Both copies name the same job, so the calls match by id and read the job's present state.
    EXPECT_EQ(failed.id, seenEncoding.id);
}

TEST_F(ConverterModelTest, MixedSettingsComparesProfileAndOptionsOnly) {
    model->addJobs({url("a.mov"), url("b.mov"), url("c.mov")});
    EXPECT_FALSE(model->hasMixedSettings());  // three jobs, all alike
    model->setSelected({});
    EXPECT_FALSE(model->hasMixedSettings());
    selectOnly({0});
    EXPECT_FALSE(model->hasMixedSettings());

    // Suffix and output differ, and one job's options are set to default values rather than left
    // empty, yet none of this counts as mixed.
    mutableJob(1).suffix = "_other";
    fs::create_directory(dir / "elsewhere");
    mutableJob(1).output = dir / "elsewhere/b.mov";
    mutableJob(2).options = ExportOptions{};  // the same as none
    selectOnly({0, 1, 2});
    EXPECT_FALSE(model->hasMixedSettings());

    mutableJob(2).options->audioBitrate = 320;
    EXPECT_TRUE(model->hasMixedSettings());
    mutableJob(2).state = "Encoding";  // left out of the comparison
    EXPECT_FALSE(model->hasMixedSettings());
    mutableJob(1).profile = "hevc";
    EXPECT_TRUE(model->hasMixedSettings());
}

TEST_F(ConverterModelTest, ChooseFilesAddsWhatThePanelReturns) {
    // The fake panel returns nothing at first, so one request is made and no job is added.
    model->chooseFiles();
    EXPECT_EQ(world.panels->fileRequests, 1);
    EXPECT_TRUE(model->jobs().empty());
    world.panels->files = std::vector<std::string>{url("a.mov"), url("b.mov")};
    model->chooseFiles();
    EXPECT_EQ(model->jobs().size(), 2u);
}

TEST_F(ConverterModelTest, ObserversHearOfChangedFields) {
    std::vector<ModelField> heard;
    // Records each field the model reports, in order.
    model->changed = [&](ModelField field) { heard.push_back(field); };
    model->addJobs({url("a.mov")});
    EXPECT_NE(std::ranges::find(heard, ModelField::jobs), heard.end());
    EXPECT_NE(std::ranges::find(heard, ModelField::selected), heard.end());
    heard.clear();
    model->setTab("View");
    model->setMessage("hello");
    // setTab and setMessage each report exactly their own field, in call order.
    EXPECT_EQ(heard, (std::vector<ModelField>{ModelField::tab, ModelField::message}));
    EXPECT_EQ(model->tab(), "View");
}

TEST(LocateWorker, GivenPathsWinAndResourcesAreNamedEvenWhenMissing) {
    std::string pattern = (fs::temp_directory_path() / "fq-res-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path resources = pattern;
    // Only fqc-worker is created; host-worker never exists on disk.
    std::ofstream(resources / "fqc-worker") << "#!/bin/sh\n";
    // An explicit path is returned as given, though nothing exists there.
    EXPECT_EQ(locateWorker(fs::path("/given"), resources, "fqc-worker"), "/given");
    EXPECT_EQ(locateWorker(std::nullopt, resources, "fqc-worker"), resources / "fqc-worker");
    // A missing program still resolves to its path under resources.
    EXPECT_EQ(locateWorker(std::nullopt, resources, "host-worker"), resources / "host-worker");
    // A model without its host-worker still comes up; the jobs that need it say so.
    EXPECT_EQ(ConverterModel(FakeWorld{}.services(), std::nullopt, std::nullopt, resources).hostWorker(),
              resources / "host-worker");
    fs::remove_all(resources);
}

}  // namespace
}  // namespace converter
