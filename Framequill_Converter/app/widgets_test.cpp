// The main window's views over the model with fake workers, panels and threads.

#include <QCheckBox>
#include <QFile>
#include <QFontDatabase>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include "Framequill_Converter/app/content_view.hpp"
#include "Framequill_Converter/app/converter_delegate.hpp"
#include "Framequill_Converter/app/event_loop_testing.hpp"
#include "Framequill_Converter/app/job_list.hpp"
#include "Framequill_Converter/app/media_setup.hpp"
#include "Framequill_Converter/app/panes.hpp"
#include "Framequill_Converter/app/settings_panel.hpp"
#include "Framequill_Converter/app/text_views.hpp"
#include "Framequill_Converter/app/theme.hpp"
#include "Framequill_Converter/model/fake_services_testing.hpp"
#include "Framequill_Converter/model/file_url.hpp"

using namespace converter;
using converter::testing::FakeWorld;
using converter::testing::pumpUntil;

namespace {

// The tool tip as the reader sees it: its markup rendered, its line breaks taken out.
QString shownToolTip() {
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    return shown.toPlainText().remove(QLatin1Char('\n')).remove(QChar::LineSeparator);
}

struct Window {
    Window() {
        world.tasks->hold = true;  // probes stay pending unless a test runs them
        model = world.makeModel();
        adapter = std::make_unique<ModelAdapter>(*model);
        view = std::make_unique<ContentView>(*adapter, QStringLiteral("/nonexistent"));
        view->resize(1360, 820);
        view->show();
    }
    void add(std::initializer_list<const char*> names) {
        std::vector<std::string> urls;
        for (const char* name : names) urls.push_back(fileUrl(std::string("/m/") + name));
        model->addJobs(urls);
    }
    Job& job(std::size_t index) { return const_cast<Job&>(model->jobs().at(index)); }
    void jobsEdited() { emit adapter->jobsChanged(); }
    SettingsPanel& settings() { return *view->settings(); }
    template <class T>
    T* inSettings(const QString& name) {
        return settings().findChild<T*>(name);
    }
    QString countLine() { return view->jobList()->countLine()->text(); }

    FakeWorld world;
    std::unique_ptr<ConverterModel> model;
    std::unique_ptr<ModelAdapter> adapter;
    std::unique_ptr<ContentView> view;
};

void drop(ContentView& view, QMimeData& data) {
    // Straight to the window's handler: the drag manager delivers a drop only after a real drag.
    QDropEvent event(QPointF(400, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject&>(view).event(&event);
    QVERIFY(event.isAccepted());
}

// A turn of the mouse wheel over `target`, delivered as the window system does, so that
// an ignored one goes on to the widgets around it.
void wheelDown(QWidget* target) {
    const QPointF at = QRectF(target->rect()).center();
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QCoreApplication::instance()->notify(target, &event);  // sending would make it not spontaneous
}

void activate(QWidget& window) {
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

QList<QWidget*> visiblePanes(const ContentView& view) {
    QList<QWidget*> out;
    for (int i = 0; i < view.split()->count(); ++i) {
        if (view.split()->widget(i)->isVisible()) out << view.split()->widget(i);
    }
    return out;
}

}  // namespace

class WidgetsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void adapterSignalsOncePerField();
    void droppedFilesAreAddedInOrderAndSelected();
    void addButtonsOpenTheFilePanel();
    void tabsDecideThePanes();
    void listSelectionIsTheModelsSelection();
    void keysSelectAndRemove();
    void contextMenuRemovalText();
    void batchButtonsFollowSelectionAndRunning();
    void settingsPanelTitleNotesAndMultiEdit();
    void settingsControlsEditEveryEditableSelectedJob();
    void suffixTypingRenamesAndKeepsTheKeyboard();
    void wheelScrollsTheSettingsNotTheirControls();
    void sizeFieldsShowWhatTheJobHolds();
    void keyboardStaysWhereTheUserLeftIt();
    void newlySelectedRowsAreScrolledTo();
    void revealSaysWhenNoFileManagerOpens();
    void queueCardsShowTheRightActions();
    void longNamesStayInsideTheirViews();
    void linesBreakInsideAWordOnlyWhenItIsTooWide();
    void middleElisionKeepsTheWholeEnding();
    void longToolTipsWrapWithinTheScreen();
    void numbersUseTheCLocale();
    void alertShowsAndClearsTheMessage();
    void delegateOpensFilesAndSetupUrls();
    void quittingWhileEncodingStopsThenQuits();
    void closingTheIdleWindowQuits();
    void aboutVersionFallsBack();
};

// The font setup the test run names is the one it got: with a CJK font or without any.
void WidgetsTest::initTestCase() {
    const QByteArray setup = qgetenv("FQ_TEST_FONTS");
    if (setup.isEmpty()) return;
    const QStringList cjk = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    QVERIFY2(!QFontDatabase::families(QFontDatabase::Latin).isEmpty(), "no fonts: install fonts-dejavu-core");
    if (setup == "cjk")
        QVERIFY2(!cjk.isEmpty(), "no CJK font: install fonts-droid-fallback (scripts/setup.sh)");
    else
        QVERIFY2(cjk.isEmpty(), qPrintable(cjk.join(QStringLiteral(", "))));
}

void WidgetsTest::adapterSignalsOncePerField() {
    Window w;
    QSignalSpy jobs(w.adapter.get(), &ModelAdapter::jobsChanged), selected(w.adapter.get(), &ModelAdapter::selectedChanged),
        tab(w.adapter.get(), &ModelAdapter::tabChanged), running(w.adapter.get(), &ModelAdapter::runningChanged),
        message(w.adapter.get(), &ModelAdapter::messageChanged);
    w.model->setTab("Queue");
    w.model->setMessage("x");
    w.model->setSelected({});
    QCOMPARE(tab.count(), 1);
    QCOMPARE(message.count(), 1);
    QCOMPARE(selected.count(), 1);
    QCOMPARE(jobs.count(), 0);
    QCOMPARE(running.count(), 0);
    w.model->setMessage(std::nullopt);
}

void WidgetsTest::droppedFilesAreAddedInOrderAndSelected() {
    Window w;
    QMimeData three;
    three.setUrls({QUrl::fromLocalFile("/m/c.mov"), QUrl::fromLocalFile("/m/a b.mov"), QUrl::fromLocalFile("/m/b.mov")});
    drop(*w.view, three);
    QCOMPARE(w.model->jobs().size(), 3u);
    QCOMPARE(QString::fromStdString(w.model->jobs()[0].source.string()), QStringLiteral("/m/c.mov"));
    QCOMPARE(QString::fromStdString(w.model->jobs()[1].source.string()), QStringLiteral("/m/a b.mov"));
    QCOMPARE(w.model->selected().size(), 3u);
    QCOMPARE(w.countLine(), QStringLiteral("MEDIA \u00B7 3 \u00B7 3 selected"));
    QVERIFY(!w.view->jobList()->dropHint()->isVisible());

    // Dropping a listed file selects it and adds nothing.
    QMimeData again;
    again.setUrls({QUrl::fromLocalFile("/m/b.mov")});
    drop(*w.view, again);
    QCOMPARE(w.model->jobs().size(), 3u);
    QCOMPARE(w.model->selected(), (std::set<JobId>{w.job(2).id}));

    // Nothing usable still goes through adding, which empties the selection.
    QMimeData none;
    none.setData(QStringLiteral("text/uri-list"), QByteArray("\r\n"));
    drop(*w.view, none);
    QCOMPARE(w.model->jobs().size(), 3u);
    QVERIFY(w.model->selected().empty());
    QVERIFY(ContentView::droppedUrls(none).empty());
}

void WidgetsTest::addButtonsOpenTheFilePanel() {
    Window w;
    QVERIFY(w.view->jobList()->dropHint()->isVisible());
    QVERIFY(w.view->preview()->showsWelcome());
    w.world.panels->files = std::vector<std::string>{fileUrl("/m/one.mov")};
    QTest::mouseClick(w.view->addButton(), Qt::LeftButton);
    QCOMPARE(w.world.panels->fileRequests, 1);
    QCOMPARE(w.model->jobs().size(), 1u);
    QVERIFY(!w.view->preview()->showsWelcome());

    w.model->setSelected({});
    w.model->setTab("View");
    QVERIFY(w.view->preview()->showsWelcome());
    w.world.panels->files.reset();  // cancelled
    QTest::mouseClick(w.view->preview()->findChild<QPushButton*>(QStringLiteral("addVideos")), Qt::LeftButton);
    QCOMPARE(w.world.panels->fileRequests, 2);
    QCOMPARE(w.model->jobs().size(), 1u);
    // Without a logo resource the header still carries everything else.
    QVERIFY(w.view->logo() == nullptr);
    QVERIFY(w.view->tabButton(QStringLiteral("Queue")) != nullptr);
}

void WidgetsTest::tabsDecideThePanes() {
    Window w;
    struct Case {
        const char* tab;
        QList<QWidget*> panes;
    };
    const QList<Case> cases = {
        {"View", {w.view->jobList(), w.view->preview()}},
        {"Convert", {w.view->jobList(), w.view->settingsScroll(), w.view->preview()}},
        {"Queue", {w.view->jobList(), w.view->queueScroll()}},
        {"Elsewhere", {w.view->jobList(), w.view->preview()}},
    };
    for (const Case& c : cases) {
        w.model->setTab(c.tab);
        QCOMPARE(visiblePanes(*w.view), c.panes);
    }
    QTest::mouseClick(w.view->tabButton(QStringLiteral("Queue")), Qt::LeftButton);
    QCOMPARE(w.model->tab(), std::string("Queue"));
    QVERIFY(w.view->tabButton(QStringLiteral("Queue"))->isChecked());
}

void WidgetsTest::listSelectionIsTheModelsSelection() {
    Window w;
    w.add({"a.mov", "b.mov", "c.mov"});
    JobListView* list = w.view->jobList()->list();
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    QCOMPARE(w.model->selected(), (std::set<JobId>{w.job(1).id}));
    list->selectionModel()->select(list->model()->index(2, 0), QItemSelectionModel::Select);
    QCOMPARE(w.model->selected().size(), 2u);
    // And the other way round.
    w.model->setSelected({w.job(0).id});
    QCOMPARE(list->selectionModel()->selectedIndexes().size(), 1);
    QCOMPARE(list->selectionModel()->selectedIndexes().front().row(), 0);
    // The preview shows the first selected job.
    w.model->setSelected({w.job(2).id, w.job(1).id});
    QVERIFY(!w.view->preview()->showsWelcome());
}

void WidgetsTest::keysSelectAndRemove() {
    Window w;
    w.add({"a.mov", "b.mov", "c.mov"});
    JobListView* list = w.view->jobList()->list();
    w.model->setSelected({});
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(w.model->selected().size(), 3u);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(w.model->selected().empty());
    QKeyEvent plainA(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(list, &plainA);
    QVERIFY(!plainA.isAccepted());
    QVERIFY(w.model->selected().empty());

    w.job(0).state = "Encoding";
    w.model->setSelected({w.job(0).id, w.job(1).id});
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(w.model->jobs().size(), 2u);
    // The encoding job stays, and stays selected.
    QCOMPARE(w.model->selected(), (std::set<JobId>{w.job(0).id}));
}

void WidgetsTest::contextMenuRemovalText() {
    Window w;
    w.add({"a.mov", "b.mov", "c.mov"});
    w.model->setSelected({w.job(0).id});
    QCOMPARE(removeItemText(*w.model, w.job(0)), QStringLiteral("Remove from list"));
    w.model->setSelected({w.job(0).id, w.job(1).id});
    QCOMPARE(removeItemText(*w.model, w.job(0)), QStringLiteral("Remove selected from list"));
    QCOMPARE(removeItemText(*w.model, w.job(2)), QStringLiteral("Remove from list"));
}

void WidgetsTest::batchButtonsFollowSelectionAndRunning() {
    Window w;
    QPushButton* batch = w.view->jobList()->batchButton();
    QPushButton* entire = w.view->jobList()->entireBatchButton();
    QCOMPARE(batch->text(), QStringLiteral("Start queue"));
    QVERIFY(!batch->isEnabled());

    w.add({"a.mov", "b.mov"});
    w.model->setSelected({w.job(0).id});
    QCOMPARE(batch->text(), QStringLiteral("Convert selected (1)"));
    QVERIFY(batch->isEnabled());
    QVERIFY(entire->isVisible());
    w.model->selectAll();
    QVERIFY(!entire->isVisible());

    // Only finished, failed or preview-only jobs: nothing to start.
    w.job(0).state = "Done";
    w.job(1).state = "Failed";
    w.model->setSelected({});
    QCOMPARE(batch->text(), QStringLiteral("Start queue"));
    QVERIFY(!batch->isEnabled());

    w.job(1).state = "Ready";
    w.jobsEdited();
    QTest::mouseClick(batch, Qt::LeftButton);
    QVERIFY(w.model->running());
    QCOMPARE(w.model->tab(), std::string("Queue"));
    QCOMPARE(batch->text(), QStringLiteral("Stop"));
    QVERIFY(batch->isEnabled());
    QVERIFY(!entire->isVisible());
    QCOMPARE(w.world.launcher->started.size(), 1u);
    QTest::mouseClick(batch, Qt::LeftButton);
    QVERIFY(w.model->stopRequested());
    QCOMPARE(w.world.launcher->started[0].process->terminations, 1);
}

void WidgetsTest::settingsPanelTitleNotesAndMultiEdit() {
    Window w;
    auto title = [&] { return w.settings().findChildren<QLabel*>().front()->text(); };
    w.model->setSelected({});
    QVERIFY(w.inSettings<QComboBox>(QStringLiteral("Format")) == nullptr);
    QVERIFY(!w.settings().findChildren<QWidget*>().isEmpty());

    w.add({"a.mov", "b.mov", "c.mov", "d.mov", "e.mov", "f.mov", "g.mov"});
    w.model->setSelected({w.job(0).id});
    QCOMPARE(title(), QStringLiteral("Conversion"));
    QVERIFY(w.settings().noteText().isEmpty());
    QVERIFY(w.inSettings<QWidget>(QStringLiteral("outputList")) == nullptr);

    w.job(1).suffix = "_x";
    w.model->setSelected({w.job(0).id, w.job(1).id});
    QCOMPARE(title(), QStringLiteral("Batch \u00B7 2 files"));
    QCOMPARE(w.settings().noteText(), QStringLiteral("Changes apply to all selected files."));
    w.job(1).profile = "hevc";
    w.jobsEdited();
    QCOMPARE(w.settings().noteText(), QStringLiteral("Mixed settings. Values shown are from the first file; changes "
                                                     "apply to all selected files."));

    w.model->selectAll();
    auto* list = w.inSettings<QWidget>(QStringLiteral("outputList"));
    QVERIFY(list != nullptr);
    const QList<QLabel*> lines = list->findChildren<QLabel*>();
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.back()->text(), QStringLiteral("+ 2 more"));

    // An FQC source says it must go elsewhere; only encoding jobs selected disables the panel.
    w.job(0).isFQC = true;
    w.job(0).state = "Encoding";
    w.model->setSelected({w.job(0).id});
    bool saysFqc = false;
    for (QLabel* label : w.settings().findChildren<QLabel*>())
        saysFqc |= label->text() == QStringLiteral("Choose another format to convert an FQC source.");
    QVERIFY(saysFqc);
    QVERIFY(!w.inSettings<QComboBox>(QStringLiteral("Format"))->isEnabled());
}

void WidgetsTest::settingsControlsEditEveryEditableSelectedJob() {
    Window w;
    w.add({"a.mov", "b.mov", "c.mov"});
    w.job(2).state = "Encoding";
    w.job(1).state = "Done";
    w.model->selectAll();
    QVERIFY(w.inSettings<QComboBox>(QStringLiteral("Format"))->isEnabled());

    QComboBox* format = w.inSettings<QComboBox>(QStringLiteral("Format"));
    emit format->activated(format->findText(QStringLiteral("DXV")));
    QCOMPARE(w.job(0).profile, std::string("dxv"));
    QCOMPARE(w.job(1).profile, std::string("dxv"));
    QCOMPARE(w.job(1).state, std::string("Ready"));
    QCOMPARE(w.job(2).profile, std::string("fqc-standard"));  // encoding: untouched
    QVERIFY(w.inSettings<QLabel>(QStringLiteral("profileNote"))->text().startsWith(QStringLiteral("Normal quality")));
    QVERIFY(w.inSettings<QPushButton>(QStringLiteral("profile:dxv"))->property("marked").toBool());
    QVERIFY(!w.inSettings<QPushButton>(QStringLiteral("profile:dxv-alpha"))->property("marked").toBool());
    QVERIFY(w.inSettings<QPushButton>(QStringLiteral("profile:hap")) == nullptr);
    QTest::mouseClick(w.inSettings<QPushButton>(QStringLiteral("profile:dxv-alpha")), Qt::LeftButton);
    QCOMPARE(w.job(0).profile, std::string("dxv-alpha"));

    // Source size off gives 1920 x 1080 and the two fields; on again hides them.
    w.inSettings<QCheckBox>(QStringLiteral("Source size"))->click();
    QCOMPARE(w.job(0).effectiveOptions().width, 1920);
    QCOMPARE(w.job(1).effectiveOptions().height, 1080);
    QCOMPARE(w.inSettings<QLineEdit>(QStringLiteral("Width"))->text(), QStringLiteral("1920"));
    QLineEdit* width = w.inSettings<QLineEdit>(QStringLiteral("Width"));
    width->setText(QStringLiteral("1280"));
    emit width->editingFinished();
    QCOMPARE(w.job(1).effectiveOptions().width, 1280);
    w.inSettings<QCheckBox>(QStringLiteral("Source size"))->click();
    QCOMPARE(w.job(0).effectiveOptions().width, 0);
    QVERIFY(w.inSettings<QLineEdit>(QStringLiteral("Width")) == nullptr);

    // Audio codec choices decide the pickers that follow.
    struct Case {
        const char* codec;
        bool sampleRate, bitrate, bitDepth;
    };
    for (const Case& c : {Case{"AAC", true, true, false}, Case{"Apple Lossless", true, false, true},
                          Case{"Linear PCM", true, false, true}, Case{"Copy source", false, false, false}}) {
        QComboBox* codec = w.inSettings<QComboBox>(QStringLiteral("Audio codec"));
        emit codec->activated(codec->findText(QString::fromUtf8(c.codec)));
        QCOMPARE(w.inSettings<QComboBox>(QStringLiteral("Sample rate")) != nullptr, c.sampleRate);
        QCOMPARE(w.inSettings<QComboBox>(QStringLiteral("Bitrate")) != nullptr, c.bitrate);
        QCOMPARE(w.inSettings<QComboBox>(QStringLiteral("Bit depth")) != nullptr, c.bitDepth);
    }
    QCOMPARE(w.job(1).effectiveOptions().audioCodec, std::string("copy"));

    // Alpha follows the profile's table row.
    emit w.inSettings<QComboBox>(QStringLiteral("Format"))->activated(1);  // HAP
    QVERIFY(w.inSettings<QCheckBox>(QStringLiteral("Preserve alpha")) == nullptr);
    emit w.inSettings<QComboBox>(QStringLiteral("Format"))->activated(0);  // FQC
    QVERIFY(w.inSettings<QCheckBox>(QStringLiteral("Preserve alpha")) != nullptr);

    w.inSettings<QCheckBox>(QStringLiteral("Audio"))->click();
    QVERIFY(!w.job(0).effectiveOptions().audioEnabled);
    QVERIFY(w.inSettings<QComboBox>(QStringLiteral("Audio codec")) == nullptr);
}

void WidgetsTest::suffixTypingRenamesAndKeepsTheKeyboard() {
    Window w;
    w.add({"Clip.mov", "Other.mov"});
    w.model->selectAll();
    QApplication::setActiveWindow(w.view.get());
    QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
    QLineEdit* suffix = w.inSettings<QLineEdit>(QStringLiteral("Filename suffix"));
    QCOMPARE(suffix->text(), QStringLiteral("_fqc-standard"));
    suffix->setFocus();
    suffix->selectAll();
    // Keys go wherever the keyboard is, as they do for a user: the field is rebuilt on each one.
    for (const char key : std::string("_a/b")) QTest::keyClick(QApplication::focusWidget(), key);
    QCOMPARE(w.job(0).output.filename().string(), std::string("Clip_ab.mov"));
    QCOMPARE(w.job(1).output.filename().string(), std::string("Other_ab.mov"));
    QLineEdit* now = w.inSettings<QLineEdit>(QStringLiteral("Filename suffix"));
    QVERIFY(now->hasFocus());
    QCOMPARE(now->text(), QStringLiteral("_ab"));
    QCOMPARE(now->cursorPosition(), 3);
}

void WidgetsTest::wheelScrollsTheSettingsNotTheirControls() {
    Window w;
    w.add({"a.mov", "b.mov", "c.mov", "d.mov"});
    w.model->selectAll();
    w.model->setTab("Convert");
    w.view->resize(1360, 420);
    activate(*w.view);
    QScrollBar* bar = w.view->settingsScroll()->verticalScrollBar();
    QVERIFY(pumpUntil([&] { return bar->maximum() > 0; }, 5));

    // Pop-ups and switches under the pointer pass the wheel to the panel.
    for (const QString& name : {QStringLiteral("Audio codec"), QStringLiteral("Frame rate"), QStringLiteral("Audio")}) {
        bar->setValue(0);
        wheelDown(w.inSettings<QWidget>(name));
        QVERIFY2(bar->value() > 0, qPrintable(name));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        QCOMPARE(w.job(i).effectiveOptions().audioCodec, std::string("copy"));
        QCOMPARE(w.job(i).effectiveOptions().fps, std::string("source"));
        QVERIFY(w.job(i).effectiveOptions().audioEnabled);
    }

    // A pop-up the user is working with takes the wheel.
    QComboBox* codec = w.inSettings<QComboBox>(QStringLiteral("Audio codec"));
    codec->setFocus();
    const int scrolled = bar->value();
    wheelDown(codec);
    QCOMPARE(w.job(3).effectiveOptions().audioCodec, std::string("aac"));
    QCOMPARE(bar->value(), scrolled);
}

void WidgetsTest::sizeFieldsShowWhatTheJobHolds() {
    Window w;
    w.add({"a.mov"});
    w.model->setTab("Convert");
    activate(*w.view);
    w.inSettings<QCheckBox>(QStringLiteral("Source size"))->click();

    // Letters never reach the field; Return hands the number to the job.
    QLineEdit* width = w.inSettings<QLineEdit>(QStringLiteral("Width"));
    width->setFocus();
    width->selectAll();
    QTest::keyClicks(width, QStringLiteral("12ab-80"));
    QCOMPARE(width->text(), QStringLiteral("1280"));
    QTest::keyClick(width, Qt::Key_Return);
    QCOMPARE(w.job(0).effectiveOptions().width, 1280);
    QCOMPARE(w.inSettings<QLineEdit>(QStringLiteral("Width"))->text(), QStringLiteral("1280"));

    // A field emptied, or written with leading zeros, shows the job's number once left.
    struct Case {
        const char* typed;
        const char* shown;
    };
    for (const Case& c : {Case{"", "1080"}, Case{"01080", "1080"}}) {
        QLineEdit* height = w.inSettings<QLineEdit>(QStringLiteral("Height"));
        height->setFocus();
        height->selectAll();
        QTest::keyClick(height, Qt::Key_Backspace);
        QTest::keyClicks(height, QString::fromLatin1(c.typed));
        w.inSettings<QLineEdit>(QStringLiteral("Filename suffix"))->setFocus();
        QCOMPARE(w.inSettings<QLineEdit>(QStringLiteral("Height"))->text(), QString::fromLatin1(c.shown));
        QCOMPARE(w.job(0).effectiveOptions().height, 1080);
    }
}

void WidgetsTest::keyboardStaysWhereTheUserLeftIt() {
    Window w;
    w.add({"a.mov", "b.mov"});
    w.model->selectAll();
    w.model->setTab("Convert");
    activate(*w.view);

    // Each of these rebuilds the panel; the keyboard comes back to the same control.
    QPushButton* high = w.inSettings<QPushButton>(QStringLiteral("profile:fqc-high"));
    high->setFocus();
    QTest::keyClick(high, Qt::Key_Space);
    QCOMPARE(w.job(1).profile, std::string("fqc-high"));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("profile:fqc-high"));
    QVERIFY(w.settings().isAncestorOf(QApplication::focusWidget()));

    QWidget* size = w.inSettings<QWidget>(QStringLiteral("Source size"));
    size->setFocus();
    QTest::keyClick(size, Qt::Key_Space);
    QVERIFY(w.inSettings<QLineEdit>(QStringLiteral("Width")));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("Source size"));

    // A control that went away leaves the keyboard in the panel, not on a tab.
    w.inSettings<QLineEdit>(QStringLiteral("Width"))->setFocus();
    w.model->updateOptions([](ExportOptions& o) { o.width = o.height = 0; });
    QVERIFY(!w.inSettings<QLineEdit>(QStringLiteral("Width")));
    QVERIFY(QApplication::focusWidget() == &w.settings());
    QVERIFY(!w.view->tabButton(QStringLiteral("View"))->hasFocus());
}

void WidgetsTest::newlySelectedRowsAreScrolledTo() {
    Window w;
    w.view->resize(1360, 520);
    activate(*w.view);
    JobListView* list = w.view->jobList()->list();
    auto shown = [&](int row) {
        return list->viewport()->rect().contains(list->visualRect(list->model()->index(row, 0)));
    };
    w.add({"01.mov", "02.mov", "03.mov", "04.mov", "05.mov", "06.mov", "07.mov", "08.mov", "09.mov", "10.mov"});
    QVERIFY(list->verticalScrollBar()->maximum() > 0);
    QVERIFY(shown(0));  // of many added, the first ones

    w.add({"11.mov"});
    QVERIFY(shown(10));
    // Probed, its text grows to three lines; it stays in view.
    w.job(10).detail = "1920 \u00D7 1080 \u00B7 25.00 fps\nH.264 \u00B7 AAC stereo\nRec. 709";
    w.jobsEdited();
    QVERIFY(shown(10));
    // Unless the list was scrolled meanwhile.
    list->scrollToTop();
    w.job(10).detail += "\nmore";
    w.jobsEdited();
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    // Selected again from elsewhere (a viewed result already listed): back in view.
    w.add({"01.mov"});
    QVERIFY(shown(0));

    // What the user does in the list itself leaves it where it is.
    list->scrollToBottom();
    const int bottom = list->verticalScrollBar()->value();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(w.model->selected().size(), 11u);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(10, 0)).center());
    QCOMPARE(w.model->selected(), (std::set<JobId>{w.job(10).id}));
    QCOMPARE(list->verticalScrollBar()->value(), bottom);
}

void WidgetsTest::revealSaysWhenNoFileManagerOpens() {
    Window w;
    QTemporaryDir bin;
    const QByteArray path = qgetenv("PATH");
    const QString opener = bin.filePath(QStringLiteral("xdg-open"));
    const QString asked = bin.filePath(QStringLiteral("asked"));
    // The opener's script, or none at all; whether the window then says it failed.
    struct Case {
        const char* script;
        bool failed;
    };
    for (const Case& c : {Case{nullptr, true}, Case{"exit 4", true}, Case{"exit 0", false}}) {
        QFile::remove(opener);
        QFile::remove(asked);
        if (c.script) {
            QFile file(opener);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\necho \"$1\" > '" + asked.toUtf8() + "'\n" + c.script + "\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", bin.path().toUtf8());
        w.model->setMessage(std::nullopt);
        revealInFileManager(*w.adapter, "/m/out/clip.mov");
        qputenv("PATH", path);
        if (c.script) QVERIFY(pumpUntil([&] { return QFile::exists(asked); }, 10));
        if (c.failed) {
            QVERIFY(pumpUntil([&] { return w.model->message().has_value(); }, 10));
            QCOMPARE(*w.model->message(),
                     std::string("No file manager could be opened to show \u201Cclip.mov\u201D. It is in /m/out."));
            QVERIFY(w.view->alert()->isVisible());
        } else {
            pumpUntil([] { return false; }, 1);
            QVERIFY(!w.model->message());
        }
    }
    QFile written(asked);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll().trimmed(), QByteArray("/m/out"));
    w.model->setMessage(std::nullopt);
}

void WidgetsTest::queueCardsShowTheRightActions() {
    Window w;
    w.add({"a.mov", "b.mov", "c.mov", "d.mov", "e.mov"});
    w.job(0).state = "Done";
    w.job(0).progress = 100;
    w.job(0).seconds = 12.34;
    w.job(1).state = "Failed";
    w.job(1).detail = "Output already exists";
    w.job(2).state = "Encoding";
    w.job(2).progress = 42.4;
    w.job(3).isFQC = true;  // preview only: no card
    w.job(4).state = "Cancelled";
    w.jobsEdited();
    const std::vector<QueueCard*> cards = w.view->queue()->cards();
    QCOMPARE(cards.size(), 4u);
    struct Expect {
        bool view, queueAgain, failure;
    };
    const Expect expected[] = {{true, false, false}, {false, true, true}, {false, false, false}, {false, true, false}};
    w.model->setTab("Queue");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        QCOMPARE(cards[i]->viewResult()->isVisibleTo(cards[i]), expected[i].view);
        QCOMPARE(cards[i]->finder()->isVisibleTo(cards[i]), expected[i].view);
        QCOMPARE(cards[i]->queueAgain()->isVisibleTo(cards[i]), expected[i].queueAgain);
        QCOMPARE(cards[i]->failure()->isVisibleTo(cards[i]), expected[i].failure);
    }
    QCOMPARE(cards[1]->failure()->text(), QStringLiteral("Output already exists"));
    QCOMPARE(cards[2]->timing()->text(), QStringLiteral("42 % \u00B7 0.0 s"));

    // Progress reported later reaches the same card.
    w.job(2).progress = 99.9;
    w.jobsEdited();
    QCOMPARE(w.view->queue()->cards()[2], cards[2]);
    QCOMPARE(cards[2]->timing()->text(), QStringLiteral("100 % \u00B7 0.0 s"));

    QTest::mouseClick(cards[1]->queueAgain(), Qt::LeftButton);
    QCOMPARE(w.job(1).state, std::string("Ready"));

    const std::filesystem::path output = w.job(0).output;
    QTest::mouseClick(cards[0]->viewResult(), Qt::LeftButton);
    QCOMPARE(w.model->jobs().back().source, output);
    QCOMPARE(w.model->selected(), (std::set<JobId>{w.model->jobs().back().id}));
    QCOMPARE(w.model->tab(), std::string("View"));
}

// Names as long as a file system allows, with nothing to break them at: no card, row or
// pane grows past its view for one, every text gets the room it needs, names keep their
// ending, and every action stays where the user can reach it.
void WidgetsTest::longNamesStayInsideTheirViews() {
    FakeWorld world;
    world.tasks->hold = true;
    ConverterDelegate delegate(world.services(), BundleLayout{"/nonexistent/Framequill Converter.app"});
    delegate.applicationDidFinishLaunching();
    ConverterModel& model = delegate.model();
    MainWindow& window = *delegate.window();
    ContentView& content = *delegate.content();
    auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    };
    // Fully inside `view`, after scrolling to it when `scroll` is given.
    auto shownWhole = [&](QWidget* widget, QWidget* view, QScrollArea* scroll = nullptr) {
        if (scroll) {
            const QRect within(widget->mapTo(scroll->widget(), QPoint()), widget->size());
            scroll->ensureVisible(within.center().x(), within.center().y(), within.width() / 2 + 1,
                                  within.height() / 2 + 1);
            settle();
        }
        return view->rect().contains(QRect(widget->mapTo(view, QPoint()), widget->size()));
    };
    // Its text is drawn whole in the height it was given.
    auto textFits = [](QWidget* part) {
        if (auto* text = qobject_cast<ui::WrappedText*>(part))
            return text->document()->size().height() <= text->viewport()->height();
        return !part->hasHeightForWidth() || part->height() >= part->heightForWidth(part->width());
    };
    auto endsWith = [](QWidget* part, const char* ending) {
        auto* label = qobject_cast<ui::ElidedLabel*>(part);
        return label && label->shownLines().back().endsWith(QString::fromUtf8(ending));
    };
    const QSize sizes[] = {window.minimumSize(), QSize(1360, 820)};

    model.addJobs({fileUrl("/m/short.mov")});
    model.setTab("Convert");
    std::vector<std::pair<int, int>> usualWidths;  // of the list and the settings column, per size
    for (const QSize& size : sizes) {
        window.resize(size);
        settle();
        usualWidths.emplace_back(content.jobList()->width(), content.settingsScroll()->width());
    }

    std::string latin;  // 250 bytes
    while (latin.size() < 246) latin += "Harbour_at_dusk_";
    latin = latin.substr(0, 246) + ".mov";
    std::string cjk;  // 80 characters
    const char* const characters[] = {"\u6E2F", "\u53E3", "\u9EC4", "\u660F", "\u7B2C", "\u4E8C", "\u6761", "\u7D20"};
    for (int i = 0; i < 80; ++i) cjk += characters[i % 8];
    cjk += ".mov";
    std::vector<std::string> urls;
    for (const std::string& name : {latin, cjk}) {
        for (const char* folder : {"done", "failed", "cancelled"})
            urls.push_back(fileUrl("/m/" + std::string(folder) + "/" + name));
    }
    model.addJobs(urls);
    model.startBatch(true);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const testing::StartedWorker& worker = world.launcher->started.at(i);
        switch (i % 3) {
        case 0: worker.streams.ended(ProcessExit::code(0), ""); break;
        case 1:
            worker.streams.output("{\"event\":\"error\",\"message\":\"Output already exists: " + worker.spec.arguments[2] +
                                  "\"}\n");
            worker.streams.ended(ProcessExit::code(1), "");
            break;
        default: worker.streams.ended(ProcessExit::code(130), ""); break;
        }
        world.queue->drain();
    }
    for (std::size_t i = 0; i < urls.size(); ++i)
        QCOMPARE(model.jobs()[i + 1].state, std::string(i % 3 == 0 ? "Done" : i % 3 == 1 ? "Failed" : "Cancelled"));

    for (std::size_t at = 0; at < std::size(sizes); ++at) {
        window.resize(sizes[at]);
        settle();
        QCOMPARE(window.size(), sizes[at]);
        const QString where = QStringLiteral("%1x%2: ").arg(sizes[at].width()).arg(sizes[at].height());

        model.setTab("Queue");
        settle();
        for (QWidget* pane : visiblePanes(content))
            QVERIFY2(shownWhole(pane, &window), qPrintable(where + pane->metaObject()->className()));
        QScrollArea* scroll = content.queueScroll();
        QVERIFY2(content.queue()->width() <= scroll->viewport()->width(), qPrintable(where + "queue pane"));
        const std::vector<QueueCard*> cards = content.queue()->cards();
        QCOMPARE(cards.size(), model.jobs().size());
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const QString card = where + QStringLiteral("card %1, ").arg(i);
            QVERIFY2(cards[i]->width() <= scroll->viewport()->width(), qPrintable(card + "width"));
            QVERIFY2(endsWith(cards[i]->findChild<ui::ElidedLabel*>(), ".mov"), qPrintable(card + "name"));
            for (QWidget* part : std::initializer_list<QWidget*>{cards[i]->status(), cards[i]->viewResult(),
                                                                 cards[i]->finder(), cards[i]->queueAgain(),
                                                                 cards[i]->failure()}) {
                if (!part->isVisibleTo(cards[i])) continue;
                const QString name = card + part->metaObject()->className();
                QVERIFY2(shownWhole(part, scroll->viewport(), scroll), qPrintable(name));
                QVERIFY2(textFits(part), qPrintable(name));
            }
        }

        model.setTab("Convert");
        settle();
        for (QWidget* pane : visiblePanes(content))
            QVERIFY2(shownWhole(pane, &window), qPrintable(where + pane->metaObject()->className()));
        QCOMPARE(std::make_pair(content.jobList()->width(), content.settingsScroll()->width()), usualWidths[at]);
        JobListView* list = content.jobList()->list();
        for (int row = 0; row < list->model()->rowCount(); ++row)
            QVERIFY2(list->visualRect(list->model()->index(row, 0)).width() <= list->viewport()->width(),
                     qPrintable(where + "row"));
        QWidget* settingsView = content.settingsScroll()->viewport();
        QVERIFY2(content.settings()->width() <= settingsView->width(), qPrintable(where + "settings"));
        for (QWidget* part : content.settings()->findChildren<QWidget*>()) {
            if (!part->isVisibleTo(content.settings())) continue;
            const QString name = where + part->metaObject()->className();
            const int left = part->mapTo(settingsView, QPoint()).x();
            QVERIFY2(left >= 0 && left + part->width() <= settingsView->width(), qPrintable(name));
            QVERIFY2(textFits(part), qPrintable(name));
            if (qobject_cast<ui::ElidedLabel*>(part)) QVERIFY2(endsWith(part, "_fqc-standard.mov"), qPrintable(name));
        }
        auto* title = content.preview()->findChild<ui::ElidedLabel*>();
        QVERIFY2(shownWhole(title, content.preview()) && endsWith(title, ".mov"), qPrintable(where + "preview title"));
        // Shortened, the whole name is its tool tip (on as many lines as it takes).
        QHelpEvent hover(QEvent::ToolTip, QPoint(1, 1), title->mapToGlobal(QPoint(1, 1)));
        QCoreApplication::sendEvent(title, &hover);
        QCOMPARE(shownToolTip(), QString::fromStdString(latin));
        QToolTip::hideText();
    }
}

// The list's rows and the output names are laid out this way.
void WidgetsTest::linesBreakInsideAWordOnlyWhenItIsTooWide() {
    const QFont font = ui::font(ui::TextStyle::callout);
    const QFontMetrics metrics(font);
    const QString words = QStringLiteral("Harbour at dusk, take two");
    QString name;
    while (name.size() < 200) name += QStringLiteral("Harbour_at_dusk_");
    name += QStringLiteral("take_2");
    const int width = metrics.horizontalAdvance(QStringLiteral("Harbour at dusk,xx"));  // "take" does not fit after it
    struct Case {
        QString text;
        int maxLines;
        QStringList lines;  // when all of it fits
        QString ending;     // when it does not: what the last line keeps
    };
    const Case cases[] = {
        {words, 3, {QStringLiteral("Harbour at dusk,"), QStringLiteral("take two")}, {}},
        {name, 40, {}, {}},
        {words, 1, {}, QStringLiteral("two")},
        {name, 2, {}, QStringLiteral("_take_2")},
    };
    for (const Case& c : cases) {
        const QStringList lines = ui::wrappedLines(c.text, font, width, c.maxLines, Qt::ElideMiddle);
        for (const QString& line : lines) QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(line));
        if (!c.lines.isEmpty()) {
            QCOMPARE(lines, c.lines);
        } else if (c.ending.isEmpty()) {
            QCOMPARE(lines.join(QString()), c.text);  // broken inside the word, nothing lost
        } else {
            QCOMPARE(lines.size(), c.maxLines);
            if (c.maxLines > 1) QVERIFY(c.text.startsWith(lines.front()));
            QVERIFY(lines.back().contains(QStringLiteral("\u2026")));
            QVERIFY(lines.back().endsWith(c.ending));
        }
    }
}

// Whatever the glyphs' widths, a name shortened in the middle keeps its whole ending (profile
// or suffix, counter, extension) wherever that and the ellipsis fit, and shows nothing else
// than its start and its end.
void WidgetsTest::middleElisionKeepsTheWholeEnding() {
    const QFont font = ui::font(ui::TextStyle::caption);
    const QFontMetrics metrics(font);
    const QString ellipsis = QStringLiteral("\u2026");
    const QString cjk = QStringLiteral("\u6E2F\u53E3\u9EC4\u660F\u7B2C\u4E8C\u6761\u7D20").repeated(10);
    struct Case {
        QString head, ending;
    };
    const Case cases[] = {
        {QString(60, QLatin1Char('W')), QStringLiteral("_fqc-standard.mov")},  // wide glyphs in any font
        {cjk, QStringLiteral("_fqc-standard.mov")},
        {QString(150, QLatin1Char('i')), QStringLiteral("_prores-4444-xq_12.mov")},
        {QStringLiteral("Harbour_at_dusk_").repeated(8) + QStringLiteral("take"), QStringLiteral("_hap-q-alpha.mov")},
        {cjk, QStringLiteral(".mov")},
        {QStringLiteral("Harbour at dusk, take two ").repeated(6), QStringLiteral("_2.mov")},
    };
    for (const Case& c : cases) {
        const QString name = c.head + c.ending;
        const int least = metrics.horizontalAdvance(ellipsis + c.ending);
        for (const int width : {least + 1, least + 9, least * 3 / 2, least * 3}) {
            const QString shown = ui::elidedInMiddle(name, font, width);
            const QString why = QStringLiteral("%1 at %2: %3").arg(name).arg(width).arg(shown);
            QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(why));
            QVERIFY2(shown.endsWith(c.ending) && shown.count(ellipsis) == 1, qPrintable(why));
            const qsizetype cut = shown.indexOf(ellipsis);
            QVERIFY2(name.startsWith(shown.left(cut)) && name.endsWith(shown.mid(cut + 1)), qPrintable(why));
        }
        // Narrower than the ending: balanced around the ellipsis, still within the width.
        const QString tight = ui::elidedInMiddle(name, font, least - 2);
        QVERIFY2(metrics.horizontalAdvance(tight) <= least - 2, qPrintable(tight));
        QCOMPARE(ui::elidedInMiddle(name, font, metrics.horizontalAdvance(name)), name);
    }
}

// A 240-character name without spaces: its row's and its card's tool tips show all of it on
// lines that stay within the screen.
void WidgetsTest::longToolTipsWrapWithinTheScreen() {
    Window w;
    std::string name;
    while (name.size() < 236) name += "Harbour_at_dusk_";
    name = name.substr(0, 236) + ".mov";
    w.add({name.c_str()});
    const QString path = QString::fromStdString("/m/" + name);
    auto tipShows = [&](QWidget* under, QPoint at, const QString& whole) {
        QHelpEvent hover(QEvent::ToolTip, at, under->mapToGlobal(at));
        QCoreApplication::sendEvent(under, &hover);
        QWidget* tip = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
        const QRect screen = under->screen()->availableGeometry();
        const bool fits = tip && screen.contains(tip->frameGeometry());
        const bool readable = shownToolTip() == whole;
        QToolTip::hideText();
        return fits && readable;
    };

    JobListView* list = w.view->jobList()->list();
    const QRect row = list->visualRect(list->model()->index(0, 0));
    QVERIFY(tipShows(list->viewport(), row.center(), path));

    w.model->setTab("Queue");
    QCoreApplication::processEvents();
    auto* card = w.view->queue()->cards().front()->findChild<ui::ElidedLabel*>();
    QVERIFY(card->shownLines().back().contains(QStringLiteral("\u2026")));
    QVERIFY(tipShows(card, QPoint(2, 2), QString::fromStdString(name)));

    // A name that looks like markup reads as it is, brackets and all.
    const std::string marked = "<b>take&amp;<i>_" + std::string(200, 'x') + ".mov";
    w.add({marked.c_str()});
    w.model->setTab("Queue");
    QCoreApplication::processEvents();
    auto* markedCard = w.view->queue()->cards().back()->findChild<ui::ElidedLabel*>();
    QVERIFY(tipShows(markedCard, QPoint(2, 2), QString::fromStdString(marked)));
}

void WidgetsTest::numbersUseTheCLocale() {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct Case {
        double progress, seconds;
        const char* card;
        const char* row;
    };
    const Case cases[] = {
        {42.7, 12.34, "43 % \u00B7 12.3 s", "42 %"},
        {99.9, 0.05, "100 % \u00B7 0.1 s", "99 %"},
        {0, 0, "0 % \u00B7 0.0 s", ""},
        {std::nan(""), std::nan(""), "0 % \u00B7 0.0 s", ""},
    };
    for (const Case& c : cases) {
        QCOMPARE(cardTimingText(c.progress, c.seconds), QString::fromUtf8(c.card));
        QCOMPARE(rowProgressText(c.progress), QString::fromUtf8(c.row));
    }
    QCOMPARE(ui::fixed(25, 2), QStringLiteral("25.00"));
    QLocale::setDefault(QLocale::c());
}

void WidgetsTest::alertShowsAndClearsTheMessage() {
    Window w;
    w.model->setMessage("The folder cannot be written.");
    QMessageBox* alert = w.view->alert();
    QVERIFY(alert && alert->isVisible());
    QCOMPARE(alert->windowTitle(), QStringLiteral("Framequill Converter"));
    QCOMPARE(alert->text(), QStringLiteral("The folder cannot be written."));
    alert->button(QMessageBox::Ok)->click();
    QVERIFY(!w.model->message());
    QVERIFY(!alert->isVisible());
}

void WidgetsTest::delegateOpensFilesAndSetupUrls() {
    FakeWorld world;
    world.tasks->hold = true;
    ConverterDelegate delegate(world.services(), BundleLayout{"/nonexistent/Framequill Converter.app"});
    delegate.applicationDidFinishLaunching();
    delegate.open({QString::fromStdString(fileUrl("/m/one.mov")), QStringLiteral("framequill-converter://setup"),
                   QStringLiteral("https://example.com/x.mov"), QString::fromStdString(fileUrl("/m/two.mov"))});
    QCOMPARE(delegate.model().jobs().size(), 2u);
    QCOMPARE(delegate.model().selected().size(), 2u);
    QVERIFY(MediaSetup::shared().window() && MediaSetup::shared().window()->isVisible());
    // A copy outside the installed location without the extension says so.
    QCOMPARE(MediaSetup::shared().message(), QStringLiteral("Media extension not installed"));
    MediaSetup::shared().window()->close();

    QCOMPARE(urlsOfArguments({QStringLiteral("--setup-media"), QStringLiteral("clip one.mov"),
                              QStringLiteral("framequill-converter://x")},
                             QStringLiteral("/work")),
             (QStringList{QStringLiteral("file:///work/clip%20one.mov"), QStringLiteral("framequill-converter://x")}));
    // The window closed comes back with the queue unchanged.
    delegate.window()->hide();
    delegate.reopen();
    QVERIFY(delegate.window()->isVisible());
    QCOMPARE(delegate.model().jobs().size(), 2u);
}

void WidgetsTest::quittingWhileEncodingStopsThenQuits() {
    FakeWorld world;
    world.tasks->hold = true;
    ConverterDelegate delegate(world.services(), BundleLayout{"/nonexistent/Framequill Converter.app"});
    int terminations = 0, asked = 0;
    bool answer = false;
    delegate.terminate = [&] { ++terminations; };
    delegate.confirmQuit = [&] {
        ++asked;
        return answer;
    };
    delegate.applicationDidFinishLaunching();
    delegate.open({QString::fromStdString(fileUrl("/m/a.mov")), QString::fromStdString(fileUrl("/m/b.mov"))});
    delegate.model().startBatch(false);
    QVERIFY(delegate.model().running());

    // Closing the window asks first; declined, the batch goes on.
    QVERIFY(!delegate.window()->close());
    QCOMPARE(asked, 1);
    QVERIFY(delegate.model().running());
    QCOMPARE(world.launcher->started[0].process->terminations, 0);

    // Accepted, it quits as the Quit command does: once the batch has stopped.
    answer = true;
    QVERIFY(!delegate.window()->close());
    QCOMPARE(asked, 2);
    QCOMPARE(terminations, 0);
    QCOMPARE(world.launcher->started[0].process->terminations, 1);
    world.launcher->started[0].streams.ended(ProcessExit::signal(15), "");
    world.queue->drain();
    QCOMPARE(delegate.model().jobs()[0].state, std::string("Cancelled"));
    QCOMPARE(delegate.model().jobs()[1].state, std::string("Ready"));
    QCOMPARE(terminations, 1);
    // On its way out the window closes without asking again.
    QVERIFY(delegate.window()->close());
    QCOMPARE(asked, 2);

    // Idle: at once.
    delegate.requestQuit();
    QCOMPARE(terminations, 2);
}

void WidgetsTest::closingTheIdleWindowQuits() {
    FakeWorld world;
    ConverterDelegate delegate(world.services(), BundleLayout{"/nonexistent/Framequill Converter.app"});
    int terminations = 0, asked = 0;
    delegate.terminate = [&] { ++terminations; };
    delegate.confirmQuit = [&] { return ++asked > 0; };
    delegate.applicationDidFinishLaunching();
    delegate.open({QString::fromStdString(fileUrl("/m/a.mov"))});
    QVERIFY(delegate.window()->close());
    QVERIFY(pumpUntil([&] { return terminations == 1; }, 5));
    QCOMPARE(asked, 0);
}

void WidgetsTest::aboutVersionFallsBack() {
    FakeWorld world;
    ConverterDelegate bare(world.services(), BundleLayout{"/nonexistent/Framequill Converter.app"});
    QCOMPARE(bare.version(), QStringLiteral("1.0.2"));
    ConverterDelegate built(world.services(), BundleLayout{FQC_APP_BUNDLE_PATH});
    QCOMPARE(built.version(), QStringLiteral("1.0.2"));
}

int main(int argc, char** argv) {
    // No desktop session: the file manager is never reached through the bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    QApplication app(argc, argv);
    ui::applyTheme(app);
    WidgetsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "widgets_test.moc"
