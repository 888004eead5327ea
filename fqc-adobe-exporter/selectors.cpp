#include "fqc-adobe-exporter/selectors.hpp"

namespace fqc_adobe {

namespace {

using namespace adobe;

constexpr std::u16string_view kExtension = u"mov";

ExporterId exporter_of(const void* record) { return read<ExporterId>(record, selector_record::kExporterId); }

}  // namespace

Outcome startupSelector(void* record) {
    write(record, startup_record::kFileType, type_code("FQCv"));
    write_utf16(record, startup_record::kDisplayName, kExporterName, startup_record::kDisplayNameChars);
    write_utf16(record, startup_record::kDefaultExtension, kExtension, startup_record::kDefaultExtensionChars);
    write(record, startup_record::kClassId, type_code("FQCe"));
    for (const auto& field : startup_record::kFields) write(record, field.offset, field.value);
    return kResultSuccess;
}

Outcome beginInstanceSelector(const BasicSuite* basic, void* record) {
    // Whatever the field holds on entry is the host's: ending an instance is its call.
    write<Host*>(record, selector_record::kInstancePrivateData, nullptr);
    auto host = Host::create(basic);
    if (!host) return fail(std::move(host.error()));
    write(record, selector_record::kInstancePrivateData, host->release());
    return kResultSuccess;
}

Outcome generateDefaultParamsSelector(Host& host, void* record) {
    const ExporterId exporter = exporter_of(record);
    host.standard_param->add_standard_params(exporter, 0);
    std::vector<std::uint8_t> param(new_param_record::kSize, 0);
    write<std::int32_t>(param.data(), new_param_record::kVersion, 1);
    write_ascii(param.data(), new_param_record::kIdentifier, kProfileParam, new_param_record::kIdentifierChars);
    write_utf16(param.data(), new_param_record::kDisplayName, u"FQC Profile", new_param_record::kDisplayNameChars);
    write(param.data(), new_param_record::kType, new_param_record::kTypeInteger);
    auto* value = param.data() + new_param_record::kValueRecord;
    write<std::int32_t>(value, value_record::kVersion, 1);
    write<std::int32_t>(value, value_record::kMaximum, static_cast<std::int32_t>(kProfiles.size() - 1));
    if (host.param->add_param(exporter, 0, kVideoTabGroup, param.data()) != 0)
        return fail("Cannot add FQC profile parameter");
    host.param->set_param_version(exporter, 1);
    return kResultSuccess;
}

Outcome postProcessParamsSelector(Host& host, void* record) {
    const ExporterId exporter = exporter_of(record);
    host.standard_param->post_process(exporter, 2);
    ValueRecord codec{};
    write<std::int32_t>(codec.data(), value_record::kVersion, 1);
    // Hosts without a codec choice have nothing to hide.
    if (host.param->get_value(exporter, 0, kParamVideoCodec, codec.data()) == 0) {
        for (const auto flag : value_record::kHideFlags) write<std::int32_t>(codec.data(), flag, 1);
        if (host.param->change_value(exporter, 0, kParamVideoCodec, codec.data()) != 0)
            return fail("Cannot hide unused Adobe codec selector");
    }
    host.param->clear_named_values(exporter, 0, kProfileParam);
    for (std::size_t i = 0; i < kProfiles.size(); ++i) {
        std::array<std::uint8_t, value_record::kSlotSize> slot{};
        write(slot.data(), 0, static_cast<std::int32_t>(i));
        const std::u16string name(kProfiles[i].name);
        host.param->add_named_value(exporter, 0, kProfileParam, slot.data(), name.c_str());
    }
    return kResultSuccess;
}

Outcome paramSummarySelector(Host& host, void* record) {
    auto profile = host.value(exporter_of(record), kProfileParam);
    if (!profile) return fail(std::move(profile.error()));
    const auto* choice = profile_choice(read<std::int32_t>(profile->data(), value_record::kValue));
    if (!choice) return fail(kUnknownProfile);
    write_utf16(record, summary_record::kVideo, choice->name, summary_record::kChars);
    write_utf16(record, summary_record::kAudio, u"Video + alpha; no audio in this build", summary_record::kChars);
    write_utf16(record, summary_record::kBitrate, u"MOV / ASTC / Metal + multicore", summary_record::kChars);
    return kResultSuccess;
}

Outcome endInstanceSelector(void* record) {
    delete instance_in(record, selector_record::kInstancePrivateData);
    write<Host*>(record, selector_record::kInstancePrivateData, nullptr);
    return kResultSuccess;
}

Outcome fileExtensionSelector(void* record) {
    write_utf16(record, extension_record::kExtension, kExtension, extension_record::kChars);
    return kResultSuccess;
}

Outcome outputSettingsSelector(Host& host, void* record) {
    host.standard_param->output_settings(exporter_of(record), record);
    return kResultSuccess;
}

}  // namespace fqc_adobe
