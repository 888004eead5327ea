#include <memory>
#include <semaphore>

#include "native_source/native_source.h"
#include "native_source/source_support.hpp"
#include "platform/av/export_session.hpp"

namespace fqc::native_source::detail {

Outcome<void> export_audio_file(const char* source, const char* destination) {
    try {
        auto asset = source_asset(source);
        auto composition = std::make_shared<av::MutableComposition>();
        for (const av::Track* track : asset->tracks(av::MediaType::audio)) {
            auto& into = composition->add_mutable_track(av::MediaType::audio);
            // The whole track, however long: a container without sample tables (MPEG-TS) only
            // estimates its tracks' durations, and audio packed several frames to a packet ends
            // later than the estimate.
            const av::TimeRange whole{track->time_range.start, av::Time::invalid()};
            auto inserted = composition->insert_time_range(into, whole, *asset, *track, track->time_range.start);
            if (!inserted) return std::unexpected(inserted.error().description);
        }
        if (composition->tracks().empty()) return std::unexpected("No audio tracks to export");
        auto session = av::ExportSession::create(composition, av::ExportPreset::passthrough);
        if (!session) return std::unexpected("Cannot create native audio export");
        session->set_output(destination ? destination : "", av::FileType::quicktime_movie);
        std::binary_semaphore done(0);
        session->export_asynchronously([&done] { done.release(); });
        done.acquire();
        if (session->status() == av::ExportStatus::completed) return {};
        const auto& e = session->error();
        return std::unexpected(e && !e->description.empty() ? e->description
                                                            : std::string("Native audio export failed"));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    } catch (...) {
        return std::unexpected("");
    }
}

}  // namespace fqc::native_source::detail

extern "C" int32_t fqc_source_export_audio(const char* source, const char* destination, char* error,
                                           size_t error_capacity) {
    const auto exported = fqc::native_source::detail::export_audio_file(source, destination);
    if (exported) return 0;
    fqc::native_source::detail::error_text(error, error_capacity, exported.error());
    return -1;
}
