#include "Framequill_Converter/app/converter_delegate.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "Framequill_Converter/app/content_view.hpp"
#include "Framequill_Converter/app/media_setup.hpp"
#include "platform/macos/property_list.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!shouldClose || shouldClose())
        event->accept();
    else
        event->ignore();
}

BundleLayout BundleLayout::ofRunningProgram() {
    return {bundleResources().parent_path().parent_path()};
}

QStringList urlsOfArguments(const QStringList& arguments, const QString& workingFolder) {
    QStringList urls;
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("--"))) continue;
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && url.scheme().size() > 1) {
            urls << argument;
        } else {
            const QString path = QDir(workingFolder).absoluteFilePath(argument);
            urls << QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded);
        }
    }
    return urls;
}

ConverterDelegate::ConverterDelegate(ModelServices services, BundleLayout layout, QObject* parent)
    : QObject(parent), layout_(std::move(layout)) {
    model_ = std::make_unique<ConverterModel>(std::move(services), std::nullopt, std::nullopt, layout_.resources());
    adapter_ = std::make_unique<ModelAdapter>(*model_);
    model_->continueTermination = [this] { endNow(); };
    confirmQuit = [this] {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Framequill Converter"),
                        QStringLiteral("Quit Framequill Converter?"), QMessageBox::NoButton, window_);
        ask.setInformativeText(QStringLiteral("The running conversion is cancelled."));
        QPushButton* quit = ask.addButton(QStringLiteral("Quit"), QMessageBox::DestructiveRole);
        ask.addButton(QMessageBox::Cancel);
        ask.setDefaultButton(QMessageBox::Cancel);
        ask.exec();
        return ask.clickedButton() == quit;
    };
}

ConverterDelegate::~ConverterDelegate() {
    model_->continueTermination = nullptr;
    delete window_;
}

QString ConverterDelegate::version() const {
    const nlohmann::json info = macos::bundle_info(layout_.bundle);
    const auto found = info.find("CFBundleShortVersionString");
    if (found != info.end() && found->is_string()) return QString::fromStdString(found->get<std::string>());
    return QStringLiteral("1.0.2");
}

void ConverterDelegate::applicationDidFinishLaunching() {
    const QString resources = toQString(layout_.resources());
    const QIcon icon(resources + QStringLiteral("/Converter.png"));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) QApplication::setWindowIcon(icon);

    window_ = new MainWindow;
    window_->setWindowTitle(QStringLiteral("Framequill Converter"));
    window_->setMinimumSize(1060, 688);
    window_->resize(1360, 820);
    window_->shouldClose = [this] { return windowShouldClose(); };
    buildMainMenu(window_->menuBar());
    content_ = new ContentView(*adapter_, resources);
    window_->setCentralWidget(content_);
    ui::centreWindow(window_);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // The setup assistant comes after the window is on screen.
    QTimer::singleShot(0, this, [this] { MediaSetup::shared().showIfNeeded(); });
}

void ConverterDelegate::buildMainMenu(QMenuBar* bar) {
    QMenu* menu = bar->addMenu(QStringLiteral("Framequill Converter"));
    menu->addAction(QStringLiteral("About Framequill Converter"), this, &ConverterDelegate::showInfo);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Add Files\u2026"), QKeySequence(Qt::CTRL | Qt::Key_O), this, &ConverterDelegate::addFiles);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Media Extension Setup\u2026"), this, &ConverterDelegate::showMediaSetup);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit Framequill Converter"), QKeySequence(Qt::CTRL | Qt::Key_Q), this,
                    &ConverterDelegate::requestQuit);
}

void ConverterDelegate::reopen() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void ConverterDelegate::open(const QStringList& urls) {
    std::vector<std::string> files;
    bool setup = false;
    for (const QString& text : urls) {
        const QUrl url(text);
        if (url.isLocalFile()) files.push_back(text.toStdString());
        if (url.scheme() == QLatin1String("framequill-converter")) setup = true;
    }
    if (!files.empty()) {
        model_->addJobs(files);
        reopen();
    }
    if (setup) MediaSetup::shared().show();
}

void ConverterDelegate::addFiles() { model_->chooseFiles(); }

void ConverterDelegate::showMediaSetup() { MediaSetup::shared().show(); }

void ConverterDelegate::showInfo() {
    QMessageBox about(window_);
    about.setWindowTitle(QStringLiteral("About Framequill Converter"));
    about.setTextFormat(Qt::RichText);
    about.setText(QStringLiteral("<p style='font-size:15px; font-weight:600'>Framequill Converter</p>"
                                 "<p style='color:#969ca3'>Version %1</p>")
                      .arg(version().toHtmlEscaped()));
    const QPixmap logo(toQString(layout_.resources()) + QStringLiteral("/ConverterLogo.png"));
    if (!logo.isNull()) about.setIconPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    about.exec();
}

bool ConverterDelegate::applicationShouldTerminate() {
    if (!model_->running()) return true;
    model_->setQuitWhenStopped(true);
    model_->stopBatch();
    return false;
}

void ConverterDelegate::requestQuit() {
    if (applicationShouldTerminate()) endNow();
}

bool ConverterDelegate::windowShouldClose() {
    if (ending_) return true;
    if (model_->running()) {
        if (confirmQuit && confirmQuit()) requestQuit();
        // The window stays until the batch has stopped; then the application ends.
        return false;
    }
    // Ended from the event loop, after this close has finished.
    QTimer::singleShot(0, this, [this] { endNow(); });
    return true;
}

void ConverterDelegate::endNow() {
    ending_ = true;
    if (terminate) terminate();
}

}  // namespace converter
