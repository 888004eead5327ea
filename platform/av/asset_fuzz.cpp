// The media layer's reading of any file as a movie: its tracks, their sample description atoms
// and colour, and the first video frames decoded and converted by that colour.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "testing/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto asset = av::Asset::open(fqc::fuzz::write_input(data, size));
    const auto videos = asset->tracks(av::MediaType::video);
    if (videos.empty() || videos.front()->format_descriptions.empty()) return 0;
    // Pictures stay small, so the decoders' own allocations do not pass the harness's limit.
    const av::Dimensions d = videos.front()->format_descriptions.front().dimensions;
    if (d.width > 256 || d.height > 256) return 0;
    auto reader = av::AssetReader::create(asset);
    if (!reader) return 0;
    // RGB, and YCbCr in a matrix of its own, so both ways of reading the colour run.
    std::vector<std::shared_ptr<av::TrackOutput>> outputs;
    for (const auto& settings : {av::VideoOutputSettings{av::pixel_format::bgra},
                                 av::VideoOutputSettings{av::pixel_format::ycbcr422_10, "ITU_R_2020"}}) {
        auto output = std::make_shared<av::TrackOutput>(*videos.front(), settings);
        if (!(*reader)->can_add_output(*output)) return 0;
        (*reader)->add_output(output);
        outputs.push_back(output);
    }
    if (!(*reader)->start_reading()) return 0;
    for (const auto& output : outputs)
        for (int frame = 0; frame < 2 && output->copy_next_sample_buffer(); ++frame) {
        }
    return 0;
}
