#include "Framequill_Converter/model/converter_model.hpp"

namespace converter {

std::expected<ProbeSummary, LaunchError> probeSource(ProcessLauncher& launcher, const std::filesystem::path& worker,
                                                     const std::filesystem::path& hostWorker,
                                                     const std::filesystem::path& source) {
    auto run = launcher.capture({worker, {"probe", source.string()}});
    if (!run) return std::unexpected(run.error());
    if (run->exit.reason != ProcessExit::Reason::exit || run->exit.status != 0) {
        // Whatever the system's frameworks read, fqc-worker may not; its exit status is final.
        run = launcher.capture({hostWorker, {"probe", source.string()}});
        if (!run) return std::unexpected(run.error());
    }
    return summarizeProbe(run->output);
}

void ConverterModel::startProbe(const Job& job) {
    services_.tasks->run([launcher = services_.launcher, queue = services_.mainQueue,
                          model = std::weak_ptr<ConverterModel*>(anchor_), worker = worker_, hostWorker = hostWorker_,
                          source = job.source, id = job.id] {
        auto result = probeSource(*launcher, worker, hostWorker, source);
        queue->post([model, id, result = std::move(result)] {
            if (const auto alive = model.lock()) (*alive)->applyProbe(id, result);
        });
    });
}

void ConverterModel::applyProbe(const JobId& id, const std::expected<ProbeSummary, LaunchError>& result) {
    Job* job = findJob(id);
    if (!job) return;
    if (!result) {
        job->summary = result.error().description;
        if (job->state == state::encoding) return;
        job->detail = job->summary;
        job->state = state::failed;
    } else {
        // A run that ended before the probe did keeps what its worker said, as it would
        // have had the probe come first.
        const bool showsSummary = job->detail == job->summary;
        job->summary = result->detail;
        job->isFQC = result->fqc;
        // A job already converting keeps its state and the worker's detail: turning it
        // into "Preview only" would drop its events and let it be edited while it runs.
        if (job->state != state::encoding) {
            if (result->fqc && CodecProfile::isFQC(job->profile)) {
                job->state = state::previewOnly;
                job->detail = job->summary;
            } else if (showsSummary) {
                job->detail = job->summary;
            }
        }
    }
    notify(ModelField::jobs);
}

}  // namespace converter
