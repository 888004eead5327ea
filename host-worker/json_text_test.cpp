#include "json_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "events.hpp"

namespace {

using namespace host_worker;

TEST(JsonText, WritesTheSystemWritersForm) {
    const std::pair<JsonValue, std::string> cases[] = {
        {JsonObject{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})"},
        {JsonArray{nullptr, true, false, -7, std::int64_t(1) << 40}, "[null,true,false,-7,1099511627776]"},
        // Whole floating values lose their fraction; others keep the shortest form.
        {JsonArray{48000.0, 0.0, -0.0, -3.0, 0.25, 30000.0 / 1001.0, 1e300}, "[48000,0,0,-3,0.25,29.97002997002997,1e+300]"},
        {"a/b\\c\"d", R"("a\/b\\c\"d")"},
        {"tab\tnl\ncr\rbs\bff\f\x01\x1f", R"("tab\tnl\ncr\rbs\bff\f\u0001\u001f")"},
        {"1–16384 ·", "\"1–16384 ·\""},
        {JsonObject{{"k/1", JsonArray{JsonObject{}}}}, R"({"k\/1":[{}]})"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(serialize(value), text) << text;
}

TEST(JsonText, MalformedUtf8BecomesReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"ok \xc3\xa9", "ok \xc3\xa9"},
        {"bad \xff end", "bad \xEF\xBF\xBD end"},
        {"cut \xe2\x80", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond \xf4\x90\x80\x80", "beyond \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"emoji \xf0\x9f\x8e\xac", "emoji \xf0\x9f\x8e\xac"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(validUtf8(in), out);
}

TEST(JsonText, NonFiniteNumbersCannotBeWritten) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(serialize(JsonObject{{"a", JsonArray{1, bad}}}), std::nullopt);
    }
}

TEST(JsonText, DoubleDescription) {
    const std::pair<double, std::string> cases[] = {
        {2.0, "2.0"},      {0.0, "0.0"},         {0.5005, "0.5005"},  {1.0 / 3.0, "0.3333333333333333"},
        {100000.0, "100000.0"}, {1e-4, "0.0001"}, {1e-5, "1e-05"},     {9007199254740992.0, "9.007199254740992e+15"},
        {1e16, "1e+16"},   {-1.5, "-1.5"},       {std::nan(""), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(doubleDescription(value), text) << value;
}

TEST(Events, LinesByteForByte) {
    const std::pair<JsonObject, std::string> cases[] = {
        {progressEvent(0.0, 0.0), R"({"event":"progress","percent":0,"seconds":0})"},
        {progressEvent(12.5, 1.25), R"({"event":"progress","percent":12.5,"seconds":1.25})"},
        {progressEvent(99.0, 3.0), R"({"event":"progress","percent":99,"seconds":3})"},
        {progressEventUnknownDuration(0.5), R"({"event":"progress","percent":0,"seconds":0.5})"},
        {completeEvent(4.75, 120), R"({"event":"complete","percent":100,"seconds":4.75,"frames":120})"},
        {errorEvent("Output already exists; choose a new filename"),
         R"({"event":"error","message":"Output already exists; choose a new filename"})"},
        {errorEvent("No such file: /a/b.mov\nline two"),
         R"({"event":"error","message":"No such file: \/a\/b.mov\nline two"})"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(serialize(event), text);
}

TEST(Events, EmitWritesTheLineOrNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    emitTo(fds[1], errorEvent("a/b"));
    emitTo(fds[1], progressEvent(std::nan(""), 1.0));
    emitTo(fds[1], completeEvent(2.0, 3));
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    close(fds[0]);
    EXPECT_EQ(out, "{\"event\":\"error\",\"message\":\"a\\/b\"}\n{\"event\":\"complete\",\"percent\":100,\"seconds\":2,\"frames\":3}\n");
}

TEST(Events, DescribeErrorFollowsFourUnderlyingLevels) {
    EXPECT_EQ(describeError(WorkerError{Failure{"Conversion cancelled"}}), "Conversion cancelled");

    av::Error chain{"D0", 0, "level 0", "", {}};
    av::Error* tail = &chain;
    for (int level = 1; level <= 6; ++level) {
        tail->underlying.push_back(av::Error{"D" + std::to_string(level), -level, "level " + std::to_string(level),
                                             level == 2 ? "reason 2" : "", {}});
        tail = &tail->underlying.back();
    }
    EXPECT_EQ(describeError(WorkerError{chain}),
              "level 0 [D0 0]\nlevel 1 [D1 -1]\nlevel 2 [D2 -2]\nreason 2\nlevel 3 [D3 -3]\nlevel 4 [D4 -4]");

    av::Error alone{"NSPOSIXErrorDomain", 17, "File exists", "The file is already there.", {}};
    EXPECT_EQ(describeError(WorkerError{alone}), "File exists [NSPOSIXErrorDomain 17]\nThe file is already there.");
}

TEST(Events, CheckCancelFailsOnceTheFlagIsSet) {
    cancelled.store(0);
    EXPECT_TRUE(checkCancel());
    handleCancelSignal(15);
    const auto outcome = checkCancel();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describeError(outcome.error()), "Conversion cancelled");
    cancelled.store(0);
}

}  // namespace
