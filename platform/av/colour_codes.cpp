#include "platform/av/ffmpeg_support.hpp"

#include <optional>
#include <string>

namespace av::detail {

std::optional<std::string> primaries_text(int code) {
    if (code < 0 || code >= AVCOL_PRI_NB) return std::nullopt;
    const auto value = AVColorPrimaries(code);
    switch (value) {
        case AVCOL_PRI_UNSPECIFIED:
        case AVCOL_PRI_RESERVED0:
        case AVCOL_PRI_RESERVED: return std::nullopt;
        case AVCOL_PRI_BT709: return "ITU_R_709_2";
        case AVCOL_PRI_BT470BG: return "EBU_3213";
        case AVCOL_PRI_SMPTE170M:
        case AVCOL_PRI_SMPTE240M: return "SMPTE_C";
        case AVCOL_PRI_BT2020: return "ITU_R_2020";
        case AVCOL_PRI_SMPTE431: return "DCI_P3";
        case AVCOL_PRI_SMPTE432: return "P3_D65";
        default: break;
    }
    // No platform constant: keep the standard's name so a refusal still says what it was.
    const char* name = av_color_primaries_name(value);
    return name ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<std::string> transfer_text(int code) {
    if (code < 0 || code >= AVCOL_TRC_NB) return std::nullopt;
    const auto value = AVColorTransferCharacteristic(code);
    switch (value) {
        case AVCOL_TRC_UNSPECIFIED:
        case AVCOL_TRC_RESERVED0:
        case AVCOL_TRC_RESERVED: return std::nullopt;
        // SMPTE 170M is the same curve as BT.709.
        case AVCOL_TRC_BT709:
        case AVCOL_TRC_SMPTE170M: return "ITU_R_709_2";
        case AVCOL_TRC_SMPTE240M: return "SMPTE_240M_1995";
        case AVCOL_TRC_GAMMA22:
        case AVCOL_TRC_GAMMA28: return "UseGamma";
        case AVCOL_TRC_LINEAR: return "Linear";
        case AVCOL_TRC_IEC61966_2_1: return "IEC_sRGB";
        case AVCOL_TRC_BT2020_10:
        case AVCOL_TRC_BT2020_12: return "ITU_R_2020";
        case AVCOL_TRC_SMPTE2084: return "SMPTE_ST_2084_PQ";
        case AVCOL_TRC_SMPTE428: return "SMPTE_ST_428_1";
        case AVCOL_TRC_ARIB_STD_B67: return "ITU_R_2100_HLG";
        default: break;
    }
    const char* name = av_color_transfer_name(value);
    return name ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<double> gamma_level(int transfer) {
    if (transfer == AVCOL_TRC_GAMMA22) return 2.2;
    if (transfer == AVCOL_TRC_GAMMA28) return 2.8;
    return std::nullopt;
}

std::optional<std::string> matrix_text(int code) {
    if (code < 0 || code >= AVCOL_SPC_NB) return std::nullopt;
    const auto value = AVColorSpace(code);
    switch (value) {
        // Identity is RGB: there is no YCbCr matrix to describe.
        case AVCOL_SPC_RGB:
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_RESERVED: return std::nullopt;
        case AVCOL_SPC_BT709: return "ITU_R_709_2";
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return "ITU_R_601_4";
        case AVCOL_SPC_SMPTE240M: return "SMPTE_240M_1995";
        case AVCOL_SPC_BT2020_NCL: return "ITU_R_2020";
        // FCC, YCgCo, constant luminance and the rest: the layer reads such YCbCr by the
        // convention for its size, so the matrix names nothing a writer could tag.
        default: return std::nullopt;
    }
}

AVColorSpace matrix_code(const std::optional<std::string>& text) {
    if (!text) return AVCOL_SPC_UNSPECIFIED;
    if (*text == "ITU_R_709_2") return AVCOL_SPC_BT709;
    if (*text == "ITU_R_601_4") return AVCOL_SPC_SMPTE170M;
    if (*text == "ITU_R_2020") return AVCOL_SPC_BT2020_NCL;
    if (*text == "SMPTE_240M_1995") return AVCOL_SPC_SMPTE240M;
    return AVCOL_SPC_UNSPECIFIED;
}

int readable_matrix(int code) { return matrix_code(matrix_text(code)); }

AVColorSpace untagged_matrix(int width, int height) {
    return height > 576 || width > 1024 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

}  // namespace av::detail
