#pragma once

#include <filesystem>
#include <memory>

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "Framequill_Converter/model/converter_model.hpp"
#include "Framequill_Converter/app/model_adapter.hpp"

class QCloseEvent;
class QMenuBar;

namespace converter {

class ContentView;

// The main window: closing it quits the application, as there is no Dock to bring it back from.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    using QMainWindow::QMainWindow;
    std::function<bool()> shouldClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Where the running application finds its bundle: `bundle`/Contents/{MacOS,Resources,Info.plist}.
struct BundleLayout {
    std::filesystem::path bundle;
    std::filesystem::path resources() const { return bundle / "Contents" / "Resources"; }
    // The bundle around the running program (…/Contents/MacOS/program).
    static BundleLayout ofRunningProgram();
};

// The application's delegate: owns the one model, builds the menu and the main window,
// takes files and framequill-converter URLs, and decides about quitting.
class ConverterDelegate final : public QObject {
    Q_OBJECT
public:
    ConverterDelegate(ModelServices services, BundleLayout layout, QObject* parent = nullptr);
    ~ConverterDelegate() override;

    ConverterModel& model() { return *model_; }
    ModelAdapter& adapter() { return *adapter_; }
    MainWindow* window() const { return window_; }
    ContentView* content() const { return content_; }
    const BundleLayout& layout() const { return layout_; }

    void applicationDidFinishLaunching();
    void reopen();
    // Files and URLs the system hands over (command line, desktop launcher, a second start).
    void open(const QStringList& urls);
    void addFiles();
    void showMediaSetup();
    void showInfo();
    // True when the application may end now; otherwise the batch is being stopped and
    // the application quits once it has.
    bool applicationShouldTerminate();
    void requestQuit();
    // Closing the main window quits; while jobs run the user is asked first, and a yes
    // quits as "Quit Framequill Converter" does. False keeps the window open.
    bool windowShouldClose();

    QString version() const;

    // Told when the application should end; the program quits its event loop.
    std::function<void()> terminate;
    // Asks whether to quit while jobs run; true quits. Tests answer for the user.
    std::function<bool()> confirmQuit;

private:
    void buildMainMenu(QMenuBar* bar);
    void endNow();

    BundleLayout layout_;
    std::unique_ptr<ConverterModel> model_;
    std::unique_ptr<ModelAdapter> adapter_;
    QPointer<MainWindow> window_;
    ContentView* content_ = nullptr;
    bool ending_ = false;  // the windows close on their way out without asking
};

// The URLs a command line names: URLs as they are, paths as file URLs.
QStringList urlsOfArguments(const QStringList& arguments, const QString& workingFolder);

}  // namespace converter
