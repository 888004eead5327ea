#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Framequill_Converter/model/job.hpp"
#include "Framequill_Converter/model/probe_summary.hpp"
#include "Framequill_Converter/model/worker_process.hpp"

namespace converter {

namespace tab {
inline constexpr std::string_view view = "View";
inline constexpr std::string_view convert = "Convert";
inline constexpr std::string_view queue = "Queue";
}  // namespace tab

inline constexpr std::string_view unencodableOptions =
    "The conversion options could not be written for the encoder (a text in them is not valid UTF-8).";

// The fields that views observe.
enum class ModelField { jobs, selected, tab, running, message };

// Where the application keeps the worker executables: the Resources folder beside the
// folder of the running program in its bundle.
std::filesystem::path bundleResources();

// The given executable, or the resource of that name, whether or not it is there.
std::filesystem::path locateWorker(const std::optional<std::filesystem::path>& given,
                                   const std::filesystem::path& resources, std::string_view name);

// Blocking body of one probe: fqc-worker first, host-worker when that one exits non-zero.
std::expected<ProbeSummary, LaunchError> probeSource(ProcessLauncher& launcher, const std::filesystem::path& worker,
                                                     const std::filesystem::path& hostWorker,
                                                     const std::filesystem::path& source);

// The converter's one model: the job list, the selection, the tab and the running batch.
// Everything here runs on the main thread; work from other threads arrives through the
// main queue and finds its job by id again.
class ConverterModel {
public:
    ConverterModel(ModelServices services, std::optional<std::filesystem::path> worker,
                   std::optional<std::filesystem::path> hostWorker,
                   const std::filesystem::path& resources = bundleResources());
    ~ConverterModel();
    ConverterModel(const ConverterModel&) = delete;
    ConverterModel& operator=(const ConverterModel&) = delete;

    // Observed fields.
    const std::vector<Job>& jobs() const { return jobs_; }
    const std::set<JobId>& selected() const { return selected_; }
    const std::string& tab() const { return tab_; }
    bool running() const { return running_; }
    const std::optional<std::string>& message() const { return message_; }
    void setSelected(std::set<JobId> ids);
    void setTab(std::string_view tab);
    void setMessage(std::optional<std::string> message);

    // Batch state.
    bool hasProcess() const { return process_ != nullptr; }
    bool stopRequested() const { return stopRequested_; }
    const std::set<JobId>& batchIDs() const { return batchIDs_; }
    bool quitWhenStopped() const { return quitWhenStopped_; }
    void setQuitWhenStopped(bool quit) { quitWhenStopped_ = quit; }
    const std::string& buffer() const { return buffer_; }
    bool workerReportedError() const { return workerReportedError_; }

    const std::filesystem::path& worker() const { return worker_; }
    const std::filesystem::path& hostWorker() const { return hostWorker_; }

    // Told once per observed-field change.
    std::function<void(ModelField)> changed;
    // Told when a batch ends while the application waits to quit.
    std::function<void()> continueTermination;

    // Queries.
    const Job* job(const JobId& id) const;
    std::optional<Job> firstSelectedJob() const;
    std::vector<Job> selectedJobs() const;
    std::vector<Job> editableSelection() const;
    bool hasMixedSettings() const;

    // Job list, selection and edits.
    void chooseFiles();
    void addJobs(const std::vector<std::string>& urls);
    void selectAll();
    void removeSelected();
    void remove(const Job& given);
    void setProfile(std::string_view profileId);
    void updateOptions(const std::function<void(ExportOptions&)>& change);
    void setSuffix(std::string_view suffix);
    void chooseOutputFolder(bool forEntireBatch);
    void queueAgain(const Job& job);
    void updateOutputNames(const std::set<JobId>& ids);
    std::filesystem::path uniqueOutput(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       const std::optional<std::string>& suffix, std::string_view profile,
                                       const std::optional<JobId>& excluding) const;

    // Probes.
    void applyProbe(const JobId& id, const std::expected<ProbeSummary, LaunchError>& result);

    // The queue.
    // The worker and its arguments; an error when the options cannot be written for host-worker.
    std::expected<LaunchSpec, LaunchError> conversionCommand(const Job& job) const;
    void startBatch(bool selectedOnly);
    void startNextJob();
    void stopBatch();
    void handleWorkerOutput(std::string_view chunk, const JobId& jobID);
    void finishJob(Job& job, ProcessExit exit, const std::string& errorTail);

private:
    Job* findJob(const JobId& id);
    void notify(ModelField field);
    void startProbe(const Job& job);
    void workerEnded(const JobId& id, ProcessExit exit, const std::string& errorTail);
    void endBatch();

    ModelServices services_;
    std::vector<Job> jobs_;
    std::set<JobId> selected_;
    std::string tab_{tab::convert};
    bool running_ = false;
    std::optional<std::string> message_;
    std::shared_ptr<RunningProcess> process_;
    bool stopRequested_ = false;
    std::set<JobId> batchIDs_;
    bool quitWhenStopped_ = false;
    std::string buffer_;
    bool workerReportedError_ = false;
    std::filesystem::path hostWorker_;
    std::filesystem::path worker_;

    // Work handed to other threads holds this weakly; it dies with the model.
    std::shared_ptr<ConverterModel*> anchor_;
};

}  // namespace converter
