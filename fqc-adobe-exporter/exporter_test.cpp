// The entry point and the selector handlers, driven by the test host through the built bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/adobe/test_host/test_host.hpp"

namespace {

using namespace adobe;

// The lines the plug-in logged while `body` ran.
template <class Body>
std::vector<std::string> logged(const TestHost& host, Body&& body) {
    // Takes the log size before body runs so that only lines appended during body are returned.
    // The log must only grow while body runs, or the start iterator would land past the end.
    const std::size_t before = host.system_log().size();
    body();
    return {host.system_log().begin() + static_cast<std::ptrdiff_t>(before), host.system_log().end()};
}

// Every test starts from this config, which points the host at the built bundle. Tests then change
// fields such as missing_suites, on_get_value or the host's result codes on their own copy.
HostConfig config() {
    HostConfig c;
    c.bundle = FQAE_BUNDLE_PATH;
    return c;
}

// The suites in the order begin-instance is expected to acquire them. Releases are checked against
// the reverse of this list, so the order here matters.
const std::vector<std::string> kSuites = {kParamSuite,          kStandardParamSuite, kFileSuite, kProgressSuite,
                                          kSequenceRenderSuite, kPPixSuite,          kTimeSuite, kErrorSuite};

// Returns the rest of each line that begins with prefix: with prefix "add param ", the line "add
// param X" yields "X". rfind with position 0 only matches at the start of the line.
std::vector<std::string> lines_starting(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

// Converts the UTF-16 text that read_utf16 returns from offset by casting each unit to char, which
// keeps only its low byte. Every expected string in these tests is ASCII, so comparing the
// narrowed text is enough.
std::string utf16_at(const std::vector<std::uint8_t>& record, std::size_t offset, std::size_t chars = 256) {
    std::string out;
    for (char16_t c : read_utf16(record.data(), offset, chars)) out += static_cast<char>(c);
    return out;
}

TEST(ExporterSelectors, StartupDescribesTheExporter) {
    TestHost host(config());
    const auto call = host.startup();
    ASSERT_EQ(call.result, kResultSuccess);
    const auto* r = call.record.data();
    // The file type and class id are compared as raw four-byte constants, while the display name
    // and default extension are read as UTF-16 text.
    EXPECT_EQ(read<std::uint32_t>(r, startup_record::kFileType), 0x46514376u);
    EXPECT_EQ(utf16_at(call.record, startup_record::kDisplayName), "Framequill FQC (Video + Alpha)");
    // These raw reads pin the display name's closing ')' and a zero unit right after it at fixed
    // offsets.
    EXPECT_EQ(read<char16_t>(r, 0x42), u')');
    EXPECT_EQ(read<char16_t>(r, 0x44), 0);
    EXPECT_EQ(utf16_at(call.record, startup_record::kDefaultExtension), "mov");
    EXPECT_EQ(read<std::uint32_t>(r, startup_record::kClassId), 0x46514365u);
    // Each integer field listed in kFields must hold exactly the value given with it.
    for (const auto& field : startup_record::kFields) EXPECT_EQ(read<std::int32_t>(r, field.offset), field.value);
}

// The order a host runs around an export, minus the export itself (see export_test.cpp).
TEST(ExporterSelectors, InstanceParametersSummaryAndEnd) {
    TestHost host(config());
    // Beginning an instance must store a non-null instance and acquire all eight suites in kSuites
    // order before any parameter work.
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    ASSERT_NE(host.instance(), nullptr);
    EXPECT_EQ(host.acquired(), kSuites);

    ASSERT_EQ(host.generate_default_params(), kResultSuccess);
    // Generating defaults runs the standard-params step once, adds exactly one parameter (the
    // profile, under the video tab group) and logs its version once.
    EXPECT_EQ(lines_starting(host.log(), "standard params "), std::vector<std::string>{"0"});
    EXPECT_EQ(lines_starting(host.log(), "add param "),
              std::vector<std::string>{"FQCProfile group 0 parent ADBEVideoTabGroup named FQC Profile type 2"});
    EXPECT_EQ(lines_starting(host.log(), "param version "), std::vector<std::string>{"1"});
    const auto& profile = host.params().at("FQCProfile");
    // The profile's value record allows 0 to 2 and defaults to 0, matching the three names checked
    // below.
    EXPECT_EQ(read<std::int32_t>(profile.data(), value_record::kVersion), 1);
    EXPECT_EQ(read<std::int32_t>(profile.data(), value_record::kMinimum), 0);
    EXPECT_EQ(read<std::int32_t>(profile.data(), value_record::kMaximum), 2);
    EXPECT_EQ(read<std::int32_t>(profile.data(), value_record::kValue), 0);

    ASSERT_EQ(host.post_process_params(), kResultSuccess);
    EXPECT_EQ(lines_starting(host.log(), "standard post-process "), std::vector<std::string>{"2"});
    const auto& codec = host.params().at(kParamVideoCodec);
    // Every hide flag on the host's own video codec parameter must read 1 after post-processing.
    for (const auto flag : value_record::kHideFlags) EXPECT_EQ(read<std::int32_t>(codec.data(), flag), 1);
    const std::vector<std::pair<std::int32_t, std::string>> names = {
        {0, "FQC 8 Bit Normal"}, {1, "FQC 8 Bit High"}, {2, "FQC 10 Bit High"}};
    EXPECT_EQ(host.named_values("FQCProfile"), names);
    // Post-processing again replaces the names rather than adding to them.
    ASSERT_EQ(host.post_process_params(), kResultSuccess);
    EXPECT_EQ(host.named_values("FQCProfile"), names);

    // Sets each profile value in turn, 0, 1 and 2, and expects that profile's name on the
    // summary's video line. The audio and bitrate lines stay the same for every profile.
    for (const auto& [value, name] : names) {
        host.set_int("FQCProfile", value);
        const auto summary = host.param_summary();
        ASSERT_EQ(summary.result, kResultSuccess);
        EXPECT_EQ(utf16_at(summary.record, summary_record::kVideo), name);
        EXPECT_EQ(utf16_at(summary.record, summary_record::kAudio), "Video + alpha; no audio in this build");
        EXPECT_EQ(utf16_at(summary.record, summary_record::kBitrate), "MOV / ASTC / Metal + multicore");
    }

    const auto extension = host.file_extension();
    EXPECT_EQ(extension.result, kResultSuccess);
    EXPECT_EQ(utf16_at(extension.record, extension_record::kExtension), "mov");
    // The host's own answer to the output settings does not matter.
    EXPECT_EQ(host.output_settings(), kResultSuccess);
    EXPECT_EQ(lines_starting(host.log(), "standard output settings").size(), 1u);

    ASSERT_EQ(host.end_instance(), kResultSuccess);
    EXPECT_EQ(host.instance(), nullptr);
    EXPECT_TRUE(host.acquired().empty());
    // Ending the instance releases every suite in the reverse of the order it acquired them.
    std::vector<std::string> released(kSuites.rbegin(), kSuites.rend());
    EXPECT_EQ(lines_starting(host.log(), "release "), released);
    // Shutdown is not handled by the exporter and comes back as unsupported.
    EXPECT_EQ(host.call(kSelectorShutdown, 16).result, kResultUnsupported);
}

TEST(ExporterSelectors, UnsupportedSelectorsLeaveTheRecordAlone) {
    TestHost host(config());
    struct Case {
        std::int32_t selector;
        ResultCode result;
    };
    // Unhandled selectors, including the out-of-range -1 and 1000, return -100. Selectors 5 and 14
    // return 0, yet like the rest they must not touch the record.
    for (const Case c : {Case{1, -100}, Case{7, -100}, Case{11, -100}, Case{12, -100}, Case{15, -100}, Case{-1, -100},
                         Case{1000, -100}, Case{5, 0}, Case{14, 0}}) {
        // Filling the record with 0xAB makes any write past the first four bytes show up.
        std::vector<std::uint8_t> record(64, 0xAB);
        EXPECT_EQ(host.call(c.selector, record), c.result) << c.selector;
        // call() writes the exporter id; nothing else may change.
        EXPECT_TRUE(std::all_of(record.begin() + 4, record.end(), [](std::uint8_t b) { return b == 0xAB; }))
            << c.selector;
    }
    // None of these calls may acquire a suite.
    EXPECT_TRUE(lines_starting(host.log(), "acquire ").empty());

    // A supported selector without any record is refused, not followed into a null pointer.
    for (std::int32_t selector : {kSelectorStartup, kSelectorBeginInstance, kSelectorExport}) {
        // An empty vector passes no record at all, which must give a logged failure with exactly
        // one line rather than a read through the missing pointer.
        std::vector<std::uint8_t> none;
        EXPECT_EQ(logged(host, [&] { EXPECT_EQ(host.call(selector, none), kResultLoggedFailure) << selector; }),
                  std::vector<std::string>{"FQC exporter: FQC exporter called without its record"});
    }
}

TEST(ExporterSelectors, AMissingSuiteFailsTheInstanceAndReleasesTheOthers) {
    // Removes one suite per run so that each position in the acquisition order is tried.
    for (std::size_t missing = 0; missing < kSuites.size(); ++missing) {
        auto c = config();
        c.missing_suites = {kSuites[missing]};
        TestHost host(c);
        EXPECT_EQ(logged(host, [&] { EXPECT_EQ(host.begin_instance(), kResultLoggedFailure) << kSuites[missing]; }),
                  std::vector<std::string>{"FQC exporter: Missing Adobe suite: " + kSuites[missing]});
        EXPECT_EQ(host.instance(), nullptr);
        EXPECT_TRUE(host.acquired().empty()) << kSuites[missing];
        // Only the suites before the missing one were acquired, and they must be released in
        // reverse. For example, with kFileSuite missing, kStandardParamSuite is released and then
        // kParamSuite, and nothing after kFileSuite is released.
        const std::vector<std::string> before(kSuites.begin(), kSuites.begin() + missing);
        EXPECT_EQ(lines_starting(host.log(), "release "), std::vector<std::string>(before.rbegin(), before.rend()));
        // The host flags a release of a suite it never handed out, so this catches a suite being
        // released twice or never acquired.
        EXPECT_TRUE(lines_starting(host.log(), "release of a suite not held").empty());
    }
}

// A host may send instance selectors without (or before) an instance: each is refused with
// result 3 and no suite is touched.
TEST(ExporterSelectors, SelectorsWithoutAnInstanceAreRefused) {
    TestHost host(config());
    for (std::int32_t selector : {kSelectorGenerateDefaultParams, kSelectorPostProcessParams, kSelectorParamSummary,
                                  kSelectorExport, kSelectorOutputSettings}) {
        // Each call must give a logged failure and log exactly the instance-missing line.
        EXPECT_EQ(logged(host, [&] { EXPECT_EQ(host.call(selector, 0x800).result, kResultLoggedFailure) << selector; }),
                  std::vector<std::string>{"FQC exporter: FQC exporter instance missing"});
    }
    // Ending with no instance still succeeds, both through the helper and through a raw selector
    // call.
    EXPECT_EQ(host.end_instance(), kResultSuccess);
    EXPECT_EQ(host.call(kSelectorEndInstance, 16).result, kResultSuccess);
    EXPECT_TRUE(host.reported_errors().empty());
    // Five refused selectors plus the two end-instance calls make seven lines, so no acquire,
    // release or error line was added.
    EXPECT_EQ(host.log().size(), 7u);  // the selector calls themselves, nothing else
}

// Beginning again leaves the earlier instance alive: the host ends each one it began.
TEST(ExporterSelectors, InstancesLiveUntilTheHostEndsEach) {
    TestHost host(config());
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    // Keeps the first instance pointer so the test can end that instance after the second one.
    void* const first = host.instance();
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    EXPECT_NE(host.instance(), first);
    EXPECT_TRUE(lines_starting(host.log(), "release ").empty());
    ASSERT_EQ(host.end_instance(), kResultSuccess);
    // After the second instance ends, the list of held suites is back to exactly one full set.
    EXPECT_EQ(host.acquired(), kSuites);
    // Points the host's private-data field back at the first instance so that the next
    // end-instance ends it.
    host.set_instance(first);
    ASSERT_EQ(host.end_instance(), kResultSuccess);
    EXPECT_TRUE(host.acquired().empty());
    // Each of the two instances released all eight of its suites, so sixteen release lines in
    // total.
    EXPECT_EQ(lines_starting(host.log(), "release ").size(), 2 * kSuites.size());
}

// A host that hands begin-instance a record with garbage in the private-data field gets a
// new instance there; the garbage is neither freed nor followed.
TEST(ExporterSelectors, BeginInstanceLeavesWhatTheFieldHeldAlone) {
    TestHost host(config());
    std::array<std::uint8_t, 256> stranger;
    stranger.fill(0x5A);
    // Puts the address of a buffer filled with 0x5A into the private-data field before beginning.
    host.set_instance(stranger.data());
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    EXPECT_NE(host.instance(), stranger.data());
    EXPECT_EQ(host.acquired(), kSuites);
    // The buffer must be untouched: begin-instance writes a new pointer into the field without
    // reading or freeing what was there before.
    EXPECT_TRUE(std::all_of(stranger.begin(), stranger.end(), [](std::uint8_t b) { return b == 0x5A; }));
    ASSERT_EQ(host.end_instance(), kResultSuccess);
    EXPECT_TRUE(host.acquired().empty());
    EXPECT_EQ(host.instance(), nullptr);
}

// An exception from inside a selector outside an export is logged with its text.
TEST(ExporterSelectors, AnEscapingExceptionIsLoggedWithItsText) {
    auto c = config();
    // Generating defaults still succeeds with this hook installed, so the throw is first reached
    // by the summary's read of the profile.
    c.on_get_value = [](const std::string& identifier) {
        if (identifier == "FQCProfile") throw std::runtime_error("parameter store unavailable");
    };
    TestHost host(c);
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    ASSERT_EQ(host.generate_default_params(), kResultSuccess);
    // The exception's text is logged after the exporter's prefix, and the selector returns the
    // logged-failure result.
    EXPECT_EQ(logged(host, [&] { EXPECT_EQ(host.param_summary().result, kResultLoggedFailure); }),
              std::vector<std::string>{"FQC exporter: parameter store unavailable"});
    EXPECT_EQ(host.end_instance(), kResultSuccess);
}

TEST(ExporterSelectors, HostRefusalsAndMissingParameters) {
    struct Case {
        const char* name;
        void (*configure)(HostConfig&);
        bool post_process;  // else the summary
        ResultCode result;
        const char* logged = nullptr;
    };
    const Case cases[] = {
        {"codec cannot be hidden", [](HostConfig& c) { c.change_value_result = 9; }, true, kResultLoggedFailure,
         "FQC exporter: Cannot hide unused Adobe codec selector"},
        {"no codec choice", [](HostConfig& c) { c.has_codec_param = false; }, true, kResultSuccess},
        {"profile unreadable", [](HostConfig& c) { c.unreadable_params = {"FQCProfile"}; }, false, kResultLoggedFailure,
         "FQC exporter: Missing parameter: FQCProfile"},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        c.configure(cfg);
        TestHost host(cfg);
        ASSERT_EQ(host.begin_instance(), kResultSuccess);
        ASSERT_EQ(host.generate_default_params(), kResultSuccess);
        ResultCode result = 0;
        const auto lines =
            logged(host, [&] { result = c.post_process ? host.post_process_params() : host.param_summary().result; });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(lines, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}) << c.name;
        if (c.post_process) {
            // A successful post-process names all three profiles, while the failure to hide the
            // codec leaves none named.
            EXPECT_EQ(host.named_values("FQCProfile").size(), c.result == 0 ? 3u : 0u) << c.name;
        }
        EXPECT_EQ(host.end_instance(), kResultSuccess);
    }

    auto refusing = config();
    // The host refuses to add parameters, so generating defaults cannot create the profile.
    refusing.add_param_result = 4;
    TestHost host(refusing);
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    EXPECT_EQ(logged(host, [&] { EXPECT_EQ(host.generate_default_params(), kResultLoggedFailure); }),
              std::vector<std::string>{"FQC exporter: Cannot add FQC profile parameter"});
    // No version is logged when the profile could not be added.
    EXPECT_TRUE(lines_starting(host.log(), "param version ").empty());
    // The summary before any parameter exists cannot read the profile.
    EXPECT_EQ(host.param_summary().result, kResultLoggedFailure);
    EXPECT_EQ(host.end_instance(), kResultSuccess);
}

// Values the export refuses are refused by the summary too, instead of naming a profile the
// export would not write.
TEST(ExporterSelectors, SummaryRefusesProfilesTheExportRefuses) {
    TestHost host(config());
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    ASSERT_EQ(host.generate_default_params(), kResultSuccess);
    // 3 is one past the maximum of 2, -1 is one below the minimum of 0, and 7 is well outside the
    // range. Each one must fail with the unknown-profile line.
    for (std::int32_t value : {7, -1, 3}) {
        host.set_int("FQCProfile", value);
        EXPECT_EQ(logged(host, [&] { EXPECT_EQ(host.param_summary().result, kResultLoggedFailure) << value; }),
                  std::vector<std::string>{"FQC exporter: Unknown FQC profile"});
    }
    EXPECT_EQ(host.end_instance(), kResultSuccess);
}

}  // namespace
