#include "Framequill_Converter/model/converter_model.hpp"

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include "Framequill_Converter/model/file_url.hpp"
#include "Framequill_Converter/model/unicode_text.hpp"
#include "framequill_bytes/utf8.hpp"

namespace converter {

namespace fs = std::filesystem;

fs::path bundleResources() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path().parent_path() / "Resources";
}

fs::path locateWorker(const std::optional<fs::path>& given, const fs::path& resources, std::string_view name) {
    if (given) return *given;
    // A missing resource is reported on each job that needs it, when its start fails.
    return resources / name;
}

ConverterModel::ConverterModel(ModelServices services, std::optional<fs::path> worker,
                               std::optional<fs::path> hostWorker, const fs::path& resources)
    : services_(std::move(services)),
      hostWorker_(locateWorker(hostWorker, resources, "host-worker")),
      worker_(locateWorker(worker, resources, "fqc-worker")),
      anchor_(std::make_shared<ConverterModel*>(this)) {}

ConverterModel::~ConverterModel() = default;

void ConverterModel::notify(ModelField field) {
    if (changed) changed(field);
}

void ConverterModel::setSelected(std::set<JobId> ids) {
    selected_ = std::move(ids);
    notify(ModelField::selected);
}

void ConverterModel::setTab(std::string_view tab) {
    tab_ = tab;
    notify(ModelField::tab);
}

void ConverterModel::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    notify(ModelField::message);
}

const Job* ConverterModel::job(const JobId& id) const {
    const auto found = std::ranges::find(jobs_, id, &Job::id);
    return found == jobs_.end() ? nullptr : &*found;
}

Job* ConverterModel::findJob(const JobId& id) { return const_cast<Job*>(std::as_const(*this).job(id)); }

std::optional<Job> ConverterModel::firstSelectedJob() const {
    for (const Job& job : jobs_) {
        if (selected_.contains(job.id)) return job;
    }
    return std::nullopt;
}

std::vector<Job> ConverterModel::selectedJobs() const {
    std::vector<Job> out;
    for (const Job& job : jobs_) {
        if (selected_.contains(job.id)) out.push_back(job);
    }
    return out;
}

std::vector<Job> ConverterModel::editableSelection() const {
    std::vector<Job> out = selectedJobs();
    std::erase_if(out, [](const Job& job) { return job.state == state::encoding; });
    return out;
}

bool ConverterModel::hasMixedSettings() const {
    const std::vector<Job> editable = editableSelection();
    if (editable.empty()) return false;
    const Job& first = editable.front();
    const ExportOptions firstOptions = first.effectiveOptions();
    return std::ranges::any_of(editable, [&](const Job& job) {
        return job.profile != first.profile || job.effectiveOptions() != firstOptions;
    });
}

void ConverterModel::chooseFiles() {
    if (!services_.panels) return;
    if (auto urls = services_.panels->chooseMovieFiles()) addJobs(*urls);
}

void ConverterModel::addJobs(const std::vector<std::string>& urls) {
    selected_.clear();
    std::vector<Job> added;
    for (const std::string& url : urls) {
        const std::optional<fs::path> source = filePathFromUrl(url);
        if (!source) continue;
        if (const auto listed = std::ranges::find(jobs_, *source, &Job::source); listed != jobs_.end()) {
            selected_.insert(listed->id);
            continue;
        }
        Job job;
        job.source = *source;
        job.output = uniqueOutput(*source, source->parent_path(), std::nullopt, defaultProfile, std::nullopt);
        jobs_.push_back(job);
        selected_.insert(job.id);
        added.push_back(std::move(job));
    }
    notify(ModelField::jobs);
    notify(ModelField::selected);
    for (const Job& job : added) startProbe(job);
}

void ConverterModel::selectAll() {
    selected_.clear();
    for (const Job& job : jobs_) selected_.insert(job.id);
    notify(ModelField::selected);
}

void ConverterModel::removeSelected() {
    std::set<JobId> removing;
    for (const Job& job : editableSelection()) removing.insert(job.id);
    std::erase_if(jobs_, [&](const Job& job) { return removing.contains(job.id); });
    for (const JobId& id : removing) selected_.erase(id);
    notify(ModelField::jobs);
    notify(ModelField::selected);
}

// The given job may be a copy from before the batch or the probe last moved on (a row's
// menu holds one while it is open): what counts is the listed job's state now.
void ConverterModel::remove(const Job& given) {
    const Job* listed = job(given.id);
    if (!listed || listed->state == state::encoding) return;
    const JobId id = given.id;
    std::erase_if(jobs_, [&](const Job& each) { return each.id == id; });
    selected_.erase(id);
    notify(ModelField::jobs);
    notify(ModelField::selected);
}

void ConverterModel::setProfile(std::string_view profileId) {
    for (const Job& editable : editableSelection()) {
        if (Job* job = findJob(editable.id)) {
            job->profile = profileId;
            job->reset();
        }
    }
    updateOutputNames(selected_);
    notify(ModelField::jobs);
}

void ConverterModel::updateOptions(const std::function<void(ExportOptions&)>& change) {
    for (const Job& editable : editableSelection()) {
        if (Job* job = findJob(editable.id)) {
            ExportOptions options = job->effectiveOptions();
            change(options);
            job->options = std::move(options);
            job->reset();
        }
    }
    notify(ModelField::jobs);
}

void ConverterModel::setSuffix(std::string_view suffix) {
    const std::string cleaned = cleanSuffix(suffix);
    for (const Job& editable : editableSelection()) {
        if (Job* job = findJob(editable.id)) {
            job->suffix = cleaned;
            job->reset();
        }
    }
    updateOutputNames(selected_);
    notify(ModelField::jobs);
}

void ConverterModel::chooseOutputFolder(bool forEntireBatch) {
    std::set<JobId> targets;
    if (forEntireBatch) {
        for (const Job& job : jobs_) {
            if (job.state != state::encoding) targets.insert(job.id);
        }
    } else {
        for (const Job& job : editableSelection()) targets.insert(job.id);
    }
    if (targets.empty() || !services_.panels) return;

    std::optional<fs::path> start;
    if (const auto first = firstSelectedJob()) start = first->output.parent_path();
    const std::optional<fs::path> folder = services_.panels->chooseFolder(start);
    if (!folder) return;

    for (Job& job : jobs_) {
        if (!targets.contains(job.id)) continue;
        job.output = *folder / job.output.filename();
        job.reset();
    }
    updateOutputNames(targets);
    notify(ModelField::jobs);
}

void ConverterModel::queueAgain(const Job& given) {
    Job* job = findJob(given.id);
    if (!job || job->state == state::encoding || !job->isConvertible()) return;
    job->output = uniqueOutput(job->source, job->output.parent_path(), job->suffix, job->profile, job->id);
    // The same start as after an edit: a run again from nothing shows nothing of the last one.
    job->reset();
    notify(ModelField::jobs);
}

void ConverterModel::updateOutputNames(const std::set<JobId>& ids) {
    for (Job& job : jobs_) {
        if (!ids.contains(job.id) || job.state == state::encoding) continue;
        job.output = uniqueOutput(job.source, job.output.parent_path(), job.suffix, job.profile, job.id);
    }
    notify(ModelField::jobs);
}

fs::path ConverterModel::uniqueOutput(const fs::path& source, const fs::path& folder,
                                      const std::optional<std::string>& suffix, std::string_view profile,
                                      const std::optional<JobId>& excluding) const {
    const std::string base = source.filename().replace_extension().string();
    const std::string tag = suffix ? *suffix : "_" + std::string(profile);
    for (std::uint64_t n = 0;; ++n) {
        // A name past the file system's limit could never be written. The counter and the
        // extension keep the name free and a movie; the suffix gives way only when it alone
        // would not fit beside them, and the source's name takes what room is left.
        const std::string ending = (n == 0 ? "" : "_" + std::to_string(n)) + ".mov";
        const std::string_view fittedTag = fqc::utf8_prefix(tag, NAME_MAX - ending.size());
        const std::string_view fittedBase = fqc::utf8_prefix(base, NAME_MAX - ending.size() - fittedTag.size());
        const fs::path candidate = folder / (std::string(fittedBase) + std::string(fittedTag) + ending);
        // A dangling link counts too: the worker's hard link could not replace it either.
        // A folder we may not search reads as empty rather than as full.
        std::error_code error;
        const fs::file_type type = fs::symlink_status(candidate, error).type();
        if (type != fs::file_type::not_found && type != fs::file_type::none) continue;
        const bool ofAnotherJob = std::ranges::any_of(jobs_, [&](const Job& job) {
            return (!excluding || job.id != *excluding) && job.output == candidate;
        });
        if (!ofAnotherJob) return candidate;
    }
}

}  // namespace converter
