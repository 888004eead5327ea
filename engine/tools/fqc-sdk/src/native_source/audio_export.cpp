#include <memory>
#include <semaphore>

#include "export_session.hpp"
#include "native_source.h"
#include "source_support.hpp"

using fqc::native_source::detail::error_text;

extern "C" int32_t fqc_source_export_audio(const char* source, const char* destination, char* error,
                                           size_t error_capacity) {
    try {
        auto asset = fqc::native_source::detail::source_asset(source);
        auto composition = std::make_shared<av::MutableComposition>();
        for (const av::Track* track : asset->tracks(av::MediaType::audio)) {
            auto& into = composition->add_mutable_track(av::MediaType::audio);
            auto inserted = composition->insert_time_range(into, track->time_range, *asset, *track,
                                                           track->time_range.start);
            if (!inserted) {
                error_text(error, error_capacity, inserted.error().description);
                return -1;
            }
        }
        if (composition->tracks().empty()) {
            error_text(error, error_capacity, "No audio tracks to export");
            return -1;
        }
        auto session = av::ExportSession::create(composition, av::ExportPreset::passthrough);
        if (!session) {
            error_text(error, error_capacity, "Cannot create native audio export");
            return -1;
        }
        session->set_output(destination ? destination : "", av::FileType::quicktime_movie);
        std::binary_semaphore done(0);
        session->export_asynchronously([&done] { done.release(); });
        done.acquire();
        if (session->status() == av::ExportStatus::completed) return 0;
        const auto& e = session->error();
        error_text(error, error_capacity,
                   e && !e->description.empty() ? e->description : std::string("Native audio export failed"));
        return -1;
    } catch (const std::exception& e) {
        error_text(error, error_capacity, e.what());
    } catch (...) {
        error_text(error, error_capacity, "");
    }
    return -1;
}
