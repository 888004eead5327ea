#include "Framequill_Converter/model/job.hpp"

namespace converter {

bool Job::isConvertible() const { return !(isFQC && CodecProfile::isFQC(profile)); }

void Job::reset() {
    state = isConvertible() ? state::ready : state::previewOnly;
    progress = 0;
    seconds = 0;
    detail = summary;
}

}  // namespace converter
