#include <memory>

#include "media-upkeep/upkeep.hpp"
#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "platform/mediaext/extension_registry.hpp"

namespace upkeep {
namespace fs = std::filesystem;

int playback_check(const fs::path& movie, std::ostream& out) {
    mediaext::register_professional_video_decoders();
    auto asset = av::Asset::open(movie);
    auto video = asset->tracks(av::MediaType::video);
    if (video.empty()) return 1;
    auto reader = av::AssetReader::create(asset);
    if (!reader) {
        out << reader.error().description << '\n';
        return 1;
    }
    auto output = std::make_shared<av::TrackOutput>(*video.front(), av::VideoOutputSettings{av::pixel_format::bgra});
    if (!(*reader)->can_add_output(*output)) return 1;
    (*reader)->add_output(output);
    if (!(*reader)->start_reading()) return 1;
    auto sample = output->copy_next_sample_buffer();
    if (!sample || !sample->image_buffer) return 1;
    (*reader)->cancel_reading();
    out << "Media playback available\n";
    return 0;
}

}  // namespace upkeep
