// The media setup assistant against a scratch system root: media-upkeep played by small
// scripts, and once the real tool with the platform's tool stand-ins.

#include <fstream>
#include <thread>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "Framequill_Converter/app/event_loop_testing.hpp"
#include "Framequill_Converter/app/media_setup.hpp"
#include "Framequill_Converter/app/system_settings_pane.hpp"
#include "platform/macos/code_signature.hpp"
#include "platform/macos/property_list.hpp"
#include "platform/macos/system_root.hpp"
#include "platform/mediaext/extension_registry.hpp"
#include "testing/fixtures.hpp"

using namespace converter;
using converter::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An application bundle whose media-upkeep is a script: it logs its arguments and answers
// from files in `control` (apply.out, apply.status, check.status).
struct ScriptedBundle {
    ScriptedBundle(const fs::path& bundle, const fs::path& control, bool extension, const char* version)
        : bundle(bundle), control(control) {
        fs::create_directories(bundle / "Contents/Resources");
        fs::create_directories(control);
        if (extension) fs::create_directories(bundle / "Contents/Extensions/FQCVideoDecoder.appex/Contents");
        nlohmann::json info = {{"CFBundleIdentifier", "com.framequill.converter"}};
        if (version) info["CFBundleVersion"] = version;
        macos::write_property_list(bundle / "Contents/Info.plist", info);
        std::ofstream(bundle / "Contents/Resources/MediaActivationCheck.mov") << "movie";
        const fs::path tool = bundle / "Contents/Resources/media-upkeep";
        std::ofstream(tool) << "#!/bin/sh\n"
                               "c='" << control.string() << "'\n"
                               "echo \"$*\" >> \"$c/calls\"\n"
                               "[ -e \"$c/sleep\" ] && sleep \"$(cat \"$c/sleep\")\"\n"
                               "case \"$1\" in\n"
                               "  --apply) cat \"$c/apply.out\" 2>/dev/null; exit \"$(cat \"$c/apply.status\" 2>/dev/null || echo 0)\";;\n"
                               "  --check) exit \"$(cat \"$c/check.status\" 2>/dev/null || echo 0)\";;\n"
                               "esac\n";
        fs::permissions(tool, fs::perms::owner_all);
    }
    void answer(const std::string& name, const std::string& text) const { std::ofstream(control / name) << text; }
    std::string calls() const { return read(control / "calls"); }

    fs::path bundle, control;
};

MediaSetup::Environment at(const fs::path& bundle, const fs::path& installed, QStringList arguments = {}) {
    MediaSetup::Environment environment;
    environment.bundle = bundle;
    environment.installedLocation = installed;
    environment.arguments = std::move(arguments);
    return environment;
}

}  // namespace

class MediaSetupTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QSettings().clear(); }
    void copiesElsewhereRunNothing();
    void firstLaunchChecksAndDoneRemembersTheVersion();
    void warningsAndFailuresSayWhatToDo();
    void aSecondCheckWhileBusyDoesNothing();
    void toolsThatHangAreStopped();
    void windowsComeCentredAndReturnPressesTheLastButton();
    void windowsOpenedAgainFollowTheMovedMainWindow();
    void realUpkeepRegistersTheExtension();

private:
    fqc::testing::TempDir dir_;
    fs::path installed() const { return dir_ / "root/Applications/Framequill Converter.app"; }
};

void MediaSetupTest::copiesElsewhereRunNothing() {
    ScriptedBundle copy(dir_ / "dev/Framequill Converter.app", dir_ / "control-dev", true, "3");
    MediaSetup setup(at(copy.bundle, installed(), {QStringLiteral("--setup-media")}));
    setup.showIfNeeded();
    QTest::qWait(200);
    QVERIFY(setup.window() == nullptr);
    QVERIFY(copy.calls().empty());
    setup.show();
    QCOMPARE(setup.message(), QStringLiteral("Open the installed converter"));
    QVERIFY(copy.calls().empty());

    ScriptedBundle bare(dir_ / "bare/Framequill Converter.app", dir_ / "control-bare", false, nullptr);
    MediaSetup without(at(bare.bundle, installed()));
    without.show();
    QCOMPARE(without.message(), QStringLiteral("Media extension not installed"));
    QCOMPARE(without.setupDefaultsKey(), QStringLiteral("mediaSetup.0"));
}

void MediaSetupTest::firstLaunchChecksAndDoneRemembersTheVersion() {
    ScriptedBundle app(installed(), dir_ / "control-first", true, "7");
    {
        MediaSetup setup(at(app.bundle, installed()));
        QCOMPARE(setup.setupDefaultsKey(), QStringLiteral("mediaSetup.7"));
        QSignalSpy checked(&setup, &MediaSetup::checked);
        setup.showIfNeeded();
        QVERIFY(setup.window() && setup.window()->isVisible());
        QVERIFY(setup.busy());
        QVERIFY(pumpUntil([&] { return checked.count() == 1; }));
        QVERIFY(setup.ready());
        QCOMPARE(setup.message(), QStringLiteral("Framequill Media is ready"));
        QVERIFY(setup.details().startsWith(QStringLiteral("macOS successfully decoded the test movie.")));
        QCOMPARE(app.calls(), "--apply\n--check " + (app.bundle / "Contents/Resources/MediaActivationCheck.mov").string() + "\n");
        setup.finish();
        QVERIFY(!setup.window()->isVisible());
        QVERIFY(QSettings().value(QStringLiteral("mediaSetup.7")).toBool());
    }
    // Later launches of this version run only the silent upkeep, and show the window when it fails.
    fs::remove(app.control / "calls");
    {
        MediaSetup setup(at(app.bundle, installed()));
        setup.showIfNeeded();
        QVERIFY(pumpUntil([&] { return app.calls() == "--apply\n"; }));
        QTest::qWait(100);
        QVERIFY(setup.window() == nullptr);
    }
    fs::remove(app.control / "calls");
    app.answer("apply.status", "2");
    {
        MediaSetup setup(at(app.bundle, installed()));
        QSignalSpy checked(&setup, &MediaSetup::checked);
        setup.showIfNeeded();
        QVERIFY(pumpUntil([&] { return checked.count() == 1; }));
        QVERIFY(setup.window() && setup.window()->isVisible());
        QCOMPARE(setup.message(), QStringLiteral("Enable Framequill Media"));
    }
    // Asked for on the command line, the window comes even though setup was done.
    fs::remove(app.control / "apply.status");
    MediaSetup asked(at(app.bundle, installed(), {QStringLiteral("--setup-media")}));
    asked.showIfNeeded();
    QVERIFY(asked.window() && asked.busy());
    QVERIFY(pumpUntil([&] { return !asked.busy(); }));
}

void MediaSetupTest::warningsAndFailuresSayWhatToDo() {
    ScriptedBundle app(installed(), dir_ / "control-warn", true, "8");
    MediaSetup setup(at(app.bundle, installed()));
    struct Case {
        std::string output, applyStatus, checkStatus;
        QString message, details;
    };
    const QString enable = QStringLiteral(
        "Open System Settings \u2192 General \u2192 Login Items & Extensions \u2192 Media. Turn on Framequill Media, "
        "then choose Check Again.");
    const QString cleanup = QStringLiteral("Cleanup could not finish. Close older copies of the converter and try again.");
    const Case cases[] = {
        {R"({"warnings":["Quit the old copy.","Remove /Applications/Old.app"]})", "2", "0",
         QStringLiteral("Enable Framequill Media"), QStringLiteral("Quit the old copy.\nRemove /Applications/Old.app")},
        {"not json", "1", "0", QStringLiteral("Enable Framequill Media"), cleanup},
        {R"({"warnings":[]})", "0", "1", QStringLiteral("Enable Framequill Media"), enable},
        {R"({"warnings":[3]})", "0", "0", QStringLiteral("Framequill Media is ready"), QString()},
    };
    for (const Case& c : cases) {
        app.answer("apply.out", c.output);
        app.answer("apply.status", c.applyStatus);
        app.answer("check.status", c.checkStatus);
        QSignalSpy checked(&setup, &MediaSetup::checked);
        setup.check();
        QVERIFY(pumpUntil([&] { return checked.count() == 1; }));
        QCOMPARE(setup.message(), c.message);
        if (!c.details.isEmpty()) QCOMPARE(setup.details(), c.details);
    }
    // Without the tool or the test movie there is nothing to run.
    fs::remove(app.bundle / "Contents/Resources/MediaActivationCheck.mov");
    setup.check();
    QCOMPARE(setup.message(), QStringLiteral("Setup files are missing"));
    QVERIFY(!setup.busy());
}

void MediaSetupTest::aSecondCheckWhileBusyDoesNothing() {
    ScriptedBundle app(installed(), dir_ / "control-busy", true, "9");
    app.answer("sleep", "0.5");
    MediaSetup setup(at(app.bundle, installed()));
    setup.show();
    QVERIFY(setup.busy());
    setup.check();
    setup.check();
    QVERIFY(pumpUntil([&] { return !setup.busy(); }));
    QCOMPARE(app.calls(), "--apply\n--check " + (app.bundle / "Contents/Resources/MediaActivationCheck.mov").string() + "\n");
}

void MediaSetupTest::toolsThatHangAreStopped() {
    const fs::path tool = dir_ / "hang.sh";
    std::ofstream(tool) << "#!/bin/sh\necho partial\nexec sleep 30\n";
    fs::permissions(tool, fs::perms::owner_all);
    QElapsedTimer timer;
    timer.start();
    const ToolResult result = runTool(tool, {}, 1);
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(result.status != 0);
    QCOMPARE(result.output, std::string("partial\n"));
    QCOMPARE(runTool(dir_ / "absent", {}, 1).status, -1);
}

void MediaSetupTest::windowsComeCentredAndReturnPressesTheLastButton() {
    ScriptedBundle app(installed(), dir_ / "control-centred", true, "9");
    // Placed before its frame is known, a window may sit off the middle by that frame.
    auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 8; };
    auto pressReturn = [](QWidget* window) {
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowActive(window));
        QWidget* keys = QApplication::focusWidget();
        QTest::keyClick(keys && window->isAncestorOf(keys) ? keys : window, Qt::Key_Return);
    };
    // Without the main window on screen: the middle of the screen.
    {
        MediaSetup setup(at(app.bundle, installed()));
        setup.show();
        QVERIFY(near(setup.window()->frameGeometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center()));
        QVERIFY(pumpUntil([&] { return !setup.busy(); }));
    }
    QMainWindow main;
    main.setGeometry(0, 0, 600, 500);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    const QPoint middle = main.frameGeometry().center();
    QVERIFY(!near(middle, QGuiApplication::primaryScreen()->availableGeometry().center()));

    // Over the main window; Return is "Done" once ready (or "Later" before).
    MediaSetup setup(at(app.bundle, installed()));
    setup.show();
    QVERIFY(near(setup.window()->frameGeometry().center(), middle));
    QVERIFY(pumpUntil([&] { return setup.ready(); }));
    pressReturn(setup.window());
    QVERIFY(!setup.window()->isVisible());
    QVERIFY(QSettings().value(QStringLiteral("mediaSetup.9")).toBool());

    QWidget* pane = showMediaExtensionsPane();
    QVERIFY(near(pane->frameGeometry().center(), middle));
    pressReturn(pane);
    QVERIFY(!pane->isVisible());
}

void MediaSetupTest::windowsOpenedAgainFollowTheMovedMainWindow() {
    ScriptedBundle app(installed(), dir_ / "control-moved", true, "10");
    auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 8; };
    QMainWindow main;
    main.setGeometry(0, 0, 600, 500);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    MediaSetup setup(at(app.bundle, installed()));
    auto openBoth = [&] {
        setup.show();
        QVERIFY(pumpUntil([&] { return !setup.busy(); }));
        showMediaExtensionsPane();
    };
    auto closeBoth = [&] {
        setup.finish();
        showMediaExtensionsPane()->close();
    };
    openBoth();
    QVERIFY(near(setup.window()->frameGeometry().center(), main.frameGeometry().center()));
    closeBoth();

    // Moved, and the windows opened again: over it where it now is, not where they were.
    for (const QPoint place : {QPoint(200, 100), QPoint(120, 60)}) {
        main.move(place);
        QVERIFY(pumpUntil([&] { return main.frameGeometry().topLeft() == place; }));
        openBoth();
        QWidget* pane = showMediaExtensionsPane();
        QVERIFY(near(setup.window()->frameGeometry().center(), main.frameGeometry().center()));
        QVERIFY(near(pane->frameGeometry().center(), main.frameGeometry().center()));
        // Shown again while open, a window stays where the user put it.
        pane->move(pane->pos() + QPoint(30, 20));
        const QPoint moved = pane->pos();
        showMediaExtensionsPane();
        QCOMPARE(pane->pos(), moved);
        closeBoth();
    }
}

void MediaSetupTest::realUpkeepRegistersTheExtension() {
    // The built bundle, installed into a scratch system root with the platform's tools.
    const fs::path root = dir_ / "real-root";
    fs::create_directories(root);
    qputenv("FQ_SYSTEM_ROOT", QByteArray::fromStdString(fs::canonical(root).string()));
    qputenv("FQ_SYSTEM_UID", "501");
    std::string error;
    QVERIFY2(macos::install_tools(FQ_MACOS_TOOLS_PATH, &error), error.c_str());
    const fs::path app = macos::system_path("/Applications/Framequill Converter.app");
    fs::create_directories(app.parent_path());
    fs::copy(FQC_APP_BUNDLE_PATH, app, fs::copy_options::recursive);
    QVERIFY(macos::sign_bundle(app / "Contents/Extensions/FQCVideoDecoder.appex", "FQ7Q2M4K9D"));
    QVERIFY(macos::sign_bundle(app, "FQ7Q2M4K9D"));

    MediaSetup setup(at(app, app));
    QSignalSpy checked(&setup, &MediaSetup::checked);
    setup.show();
    QVERIFY(pumpUntil([&] { return checked.count() == 1; }, 120));
    // Registered, but the user has not turned it on: the assistant says how.
    bool registered = false;
    for (const auto& extension : mediaext::registered_extensions())
        registered |= extension.identifier == "com.framequill.converter.FQCVideoDecoder";
    QVERIFY(registered);
    QCOMPARE(setup.message(), QStringLiteral("Enable Framequill Media"));
    QVERIFY(!setup.ready());

    // The user turns it on in the settings pane and checks again: the test movie now plays.
    QWidget* pane = showMediaExtensionsPane();
    QCheckBox* toggle = nullptr;
    for (QCheckBox* box : pane->findChildren<QCheckBox*>())
        if (box->text() == QStringLiteral("com.framequill.converter.FQCVideoDecoder")) toggle = box;
    QVERIFY(toggle && !toggle->isChecked());
    toggle->click();
    bool enabled = false;
    for (const auto& extension : mediaext::registered_extensions()) enabled |= extension.enabled;
    QVERIFY(enabled);
    setup.check();
    QVERIFY(pumpUntil([&] { return checked.count() == 2; }, 120));
    QVERIFY2(setup.ready(), qPrintable(setup.details()));
    QCOMPARE(setup.message(), QStringLiteral("Framequill Media is ready"));
    pane->close();
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Framequill"));
    QApplication::setApplicationName(QStringLiteral("Framequill Converter Tests"));
    MediaSetupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "media_setup_test.moc"
