/*
 * Runs the media extension's setup for the installed converter. A bundled helper tool is run off
 * the main thread to clean up and check playback, and a small window reports what the user still
 * has to do. MediaSetup is one process-wide object that holds the environment (bundle path,
 * installed location, arguments, tool runner) and the state message_, details_, busy_ and ready_.
 * Every state change goes through showState, which emits changed and updates the window if it
 * exists. showIfNeeded chooses at launch between the window and a silent upkeep run, and finish
 * marks the version done only when ready.
 */
#include "Framequill_Converter/app/media_setup.hpp"

#include <csignal>

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QThreadPool>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "Framequill_Converter/app/converter_delegate.hpp"
#include "platform/macos/property_list.hpp"
#include "platform/macos/system_root.hpp"
#include "Framequill_Converter/app/system_settings_pane.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

namespace fs = std::filesystem;

namespace {

fs::path standardized(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    // Drops a trailing empty component, so a path with a final slash compares equal to the same
    // path without one. The root, which has no relative part, is left alone.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

struct CheckResult {
    bool ready = false;
    QString details;
};

}  // namespace

// Runs a tool synchronously and returns its status and standard output. The process is opened
// read-only, so the tool gets no input, and its error output is discarded.
ToolResult runTool(const fs::path& tool, const QStringList& arguments, int timeoutSeconds) {
    QProcess process;
    process.setProgram(toQString(tool));
    process.setArguments(arguments);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    // A tool that cannot start reports status -1 with no output.
    if (!process.waitForStarted()) return {-1, {}};
    std::string output;
    // After the timeout the tool is asked to end and given five seconds, then killed. The output
    // read afterwards is whatever it wrote up to then.
    if (!process.waitForFinished(timeoutSeconds * 1000)) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(-1);
        }
    }
    output = process.readAllStandardOutput().toStdString();
    // A run that ended by a signal has no exit code of its own; it did not succeed.
    const int status = process.exitStatus() == QProcess::CrashExit ? 128 + SIGTERM : process.exitCode();
    return {status, output};
}

MediaSetup::MediaSetup(Environment environment, QObject* parent) : QObject(parent), environment_(std::move(environment)) {}

// The window has no parent of its own: it goes with the assistant.
MediaSetup::~MediaSetup() { delete window_; }

MediaSetup& MediaSetup::shared() {
    // The environment is read once, on the first call, so later changes to the arguments are not
    // seen.
    static MediaSetup* setup = [] {
        Environment environment;
        environment.bundle = BundleLayout::ofRunningProgram().bundle;
        environment.installedLocation = macos::system_path("/Applications/Framequill Converter.app");
        environment.arguments = QCoreApplication::arguments();
        // Lives as long as the process: its window must not outlast the widget system it belongs to.
        return new MediaSetup(std::move(environment));
    }();
    return *setup;
}

bool MediaSetup::atInstalledLocation() const {
    return standardized(environment_.bundle) == standardized(environment_.installedLocation);
}

bool MediaSetup::extensionInstalled() const {
    std::error_code error;
    // The error_code form does not throw: a path that cannot be examined counts as not installed.
    return fs::exists(environment_.bundle / "Contents/Extensions/FQCVideoDecoder.appex", error);
}

QString MediaSetup::setupDefaultsKey() const {
    const nlohmann::json info = macos::bundle_info(environment_.bundle);
    const auto found = info.find("CFBundleVersion");
    // The key carries the bundle version, for example "mediaSetup.42", so each new version asks
    // again. A missing or non-string version gives "mediaSetup.0".
    const std::string version = found != info.end() && found->is_string() ? found->get<std::string>() : "0";
    return QStringLiteral("mediaSetup.") + QString::fromStdString(version);
}

fs::path MediaSetup::tool() const { return environment_.bundle / "Contents/Resources/media-upkeep"; }
fs::path MediaSetup::testMovie() const { return environment_.bundle / "Contents/Resources/MediaActivationCheck.mov"; }

void MediaSetup::showIfNeeded() {
    if (!atInstalledLocation()) return;
    const bool asked = environment_.arguments.contains(QStringLiteral("--setup-media"));
    // The window shows when the extension is present and either --setup-media was passed or this
    // version has not yet been marked done.
    if (extensionInstalled() && (asked || !QSettings().value(setupDefaultsKey(), false).toBool())) {
        show();
        return;
    }
    std::error_code error;
    if (!fs::exists(tool(), error)) return;
    // Setup was done for this version: only the silent upkeep, and the window when it finds work.
    QPointer<MediaSetup> self = this;
    // The runner is copied out so the worker thread never reads this object.
    auto run = environment_.run;
    QThreadPool::globalInstance()->start([self, run, tool = tool()] {
        const int status = run(tool, {QStringLiteral("--apply")}, 120).status;
        // The status is brought back to the main thread through the application object's queue.
        // The QPointer skips it if the setup object is gone.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, status] {
            // The window opens only when the upkeep failed and the extension is still present.
            if (self && status != 0 && self->extensionInstalled()) self->show();
        }, Qt::QueuedConnection);
    });
}

void MediaSetup::show() {
    // The window is built on first show.
    if (!window_) buildWindow();
    // Kept between openings, it would come back where it was, not where the main window now is.
    if (!window_->isVisible()) ui::centreWindow(window_);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Every showing starts a new check, unless one is already running.
    check();
}

void MediaSetup::check() {
    // busy_ keeps runs from overlapping when Check Again is pressed during a check.
    if (busy_) return;
    if (!extensionInstalled()) {
        message_ = QStringLiteral("Media extension not installed");
        details_ = QStringLiteral("Run the installer again and select Framequill Media Extension.");
        showState();
        emit checked();
        return;
    }
    if (!atInstalledLocation()) {
        message_ = QStringLiteral("Open the installed converter");
        details_ = QStringLiteral(
            "Use Framequill Converter in Applications. Development copies can register a second media extension.");
        showState();
        emit checked();
        return;
    }
    std::error_code error;
    if (!fs::exists(tool(), error) || !fs::exists(testMovie(), error)) {
        message_ = QStringLiteral("Setup files are missing");
        showState();
        emit checked();
        return;
    }
    // busy_ and ready_ are set before the worker starts, so the window shows the spinner and
    // disables its buttons at once.
    busy_ = true;
    ready_ = false;
    message_ = QStringLiteral("Removing old copies and checking playback\u2026");
    details_.clear();
    showState();

    QPointer<MediaSetup> self = this;
    // The worker gets only copies of the runner and paths. All state writes happen back on the
    // main thread.
    QThreadPool::globalInstance()->start([self, run = environment_.run, tool = tool(), movie = testMovie()] {
        CheckResult result;
        const ToolResult apply = run(tool, {QStringLiteral("--apply")}, 120);
        QStringList warnings;
        // Parsed without exceptions: output that is not JSON gives a discarded value, which is not
        // an object, so no warnings are read.
        const nlohmann::json report = nlohmann::json::parse(apply.output, nullptr, false);
        if (report.is_object()) {
            const auto found = report.find("warnings");
            if (found != report.end() && found->is_array() &&
                std::ranges::all_of(*found, [](const nlohmann::json& item) { return item.is_string(); })) {
                for (const auto& item : *found) warnings << QString::fromStdString(item.get<std::string>());
            }
        }
        // Playback is checked only after a clean apply, meaning status 0 and no warnings.
        // Otherwise ready stays false and the details say why.
        if (apply.status == 0 && warnings.isEmpty()) {
            result.ready = run(tool, {QStringLiteral("--check"), toQString(movie)}, 15).status == 0;
        } else {
            result.details = warnings.isEmpty()
                                 ? QStringLiteral("Cleanup could not finish. Close older copies of the converter and try again.")
                                 : warnings.join(QLatin1Char('\n'));
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, result] {
            if (!self) return;
            self->busy_ = false;
            self->ready_ = result.ready;
            self->message_ = result.ready ? QStringLiteral("Framequill Media is ready")
                                          : QStringLiteral("Enable Framequill Media");
            // Details sent by the worker take precedence; otherwise the text follows ready.
            self->details_ = !result.details.isEmpty() ? result.details
                             : result.ready
                                 ? QStringLiteral("macOS successfully decoded the test movie. QuickTime and Quick Look "
                                                  "can use the installed extension.")
                                 : QStringLiteral("Open System Settings \u2192 General \u2192 Login Items & Extensions "
                                                  "\u2192 Media. Turn on Framequill Media, then choose Check Again.");
            self->showState();
            emit self->checked();
        }, Qt::QueuedConnection);
    });
}

void MediaSetup::finish() {
    // Finishing while not ready closes the window without marking the version done, so the next
    // launch shows it again.
    if (ready_) QSettings().setValue(setupDefaultsKey(), true);
    if (window_) window_->close();
}

void MediaSetup::openSystemSettings() { showMediaExtensionsPane(); }

void MediaSetup::buildWindow() {
    // A dialog, so that Return presses the last button.
    auto* window = new QDialog(nullptr, Qt::Window);
    // The dialog is kept when closed, so the widget pointers showState uses stay valid.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QStringLiteral("Framequill Media Setup"));
    window->setFixedSize(540, 390);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto* titleRow = new QHBoxLayout;
    auto* symbol = new QLabel;
    symbol->setPixmap(ui::symbolIcon(ui::Symbol::playRectangle, ui::accent, 22).pixmap(22, 22));
    titleRow->addWidget(symbol);
    titleRow->addWidget(ui::label(QStringLiteral("QuickTime & Quick Look"), ui::TextStyle::title2, false, QFont::Bold));
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    messageLabel_ = ui::label({}, ui::TextStyle::headline);
    column->addWidget(messageLabel_);
    spinner_ = new QProgressBar;
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    spinner_->setRange(0, 0);
    spinner_->setFixedWidth(120);
    column->addWidget(spinner_);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    detailsLabel_ = ui::label({}, ui::TextStyle::body);
    detailsLabel_->setWordWrap(true);
    detailsLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detailsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scroll->setWidget(detailsLabel_);
    column->addWidget(scroll, 1);

    approval_ = ui::label(QStringLiteral("macOS requires your approval. Framequill cannot turn this setting on for you."),
                          ui::TextStyle::caption, true);
    approval_->setWordWrap(true);
    column->addWidget(approval_);

    auto* buttons = new QHBoxLayout;
    settingsButton_ = new QPushButton(QStringLiteral("Open System Settings"));
    againButton_ = new QPushButton(QStringLiteral("Check Again"));
    finishButton_ = new QPushButton;
    settingsButton_->setAutoDefault(false);
    againButton_->setAutoDefault(false);
    // Finish is the default button and the other two are not auto-default, so Return always
    // presses Finish.
    finishButton_->setDefault(true);
    finishButton_->setProperty("prominent", true);
    buttons->addWidget(settingsButton_);
    buttons->addWidget(againButton_);
    buttons->addStretch(1);
    buttons->addWidget(finishButton_);
    column->addLayout(buttons);
    connect(settingsButton_, &QPushButton::clicked, this, &MediaSetup::openSystemSettings);
    connect(againButton_, &QPushButton::clicked, this, &MediaSetup::check);
    connect(finishButton_, &QPushButton::clicked, this, &MediaSetup::finish);
    window_ = window;
    // Fills the new widgets from the current state.
    showState();
}

void MediaSetup::showState() {
    // changed is emitted even without a window, so other listeners always see state changes.
    emit changed();
    if (!window_) return;
    messageLabel_->setText(message_);
    spinner_->setVisible(busy_);
    detailsLabel_->setText(details_);
    // The approval note shows whenever the extension is not ready, including during a check.
    approval_->setVisible(!ready_);
    settingsButton_->setEnabled(!busy_);
    againButton_->setEnabled(!busy_);
    finishButton_->setText(ready_ ? QStringLiteral("Done") : QStringLiteral("Later"));
}

}  // namespace converter
