#include "Framequill_Converter/app/settings_panel.hpp"

#include <limits>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "Framequill_Converter/app/text_views.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

using ui::TextStyle;

namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.08); border: none;"));
    return line;
}

QVBoxLayout* stack(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A pop-up that the wheel changes only once it has the keyboard: otherwise the wheel
// scrolls the panel under it, instead of editing every selected job in passing.
class Picker final : public QComboBox {
public:
    Picker() { setFocusPolicy(Qt::StrongFocus); }

protected:
    void wheelEvent(QWheelEvent* event) override {
        if (hasFocus())
            QComboBox::wheelEvent(event);
        else
            event->ignore();
    }
};

// A labelled pop-up picker: the label on the left, the menu on the right.
QWidget* picker(const QString& title, const std::vector<PickerEntry>& entries, const QString& current,
                std::function<void(const QString&)> chosen) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = ui::label(title, TextStyle::callout);
    layout->addWidget(name);
    layout->addStretch(1);
    auto* box = new Picker;
    box->setAccessibleName(title);
    box->setObjectName(title);
    box->setMinimumWidth(130);
    for (const PickerEntry& entry : entries) box->addItem(entry.shown, entry.stored);
    const int index = box->findData(current);
    box->setCurrentIndex(index);
    QObject::connect(box, &QComboBox::activated, box, [box, chosen = std::move(chosen)](int at) {
        chosen(box->itemData(at).toString());
    });
    layout->addWidget(box);
    return row;
}

// A switch drawn as a pill with a knob, in the accent colour when on.
class Switch final : public QCheckBox {
public:
    QSize sizeHint() const override { return {34, 20}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(0, 0, 34, 20).translated((width() - 34) / 2.0, (height() - 20) / 2.0);
        QColor fill = isChecked() ? ui::accent : ui::whiteAt(0.16);
        if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.4f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(track, 10, 10);
        const double knob = 16;
        const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
        painter.setBrush(isEnabled() ? QColor(250, 250, 250) : QColor(150, 150, 150));
        painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    }
};

// A labelled switch: the label on the left, the switch at the trailing edge, like the pickers.
QWidget* toggle(const QString& title, bool on, std::function<void(bool)> changed) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ui::label(title, TextStyle::callout));
    layout->addStretch(1);
    auto* box = new Switch;
    box->setObjectName(title);
    box->setAccessibleName(title);
    box->setChecked(on);
    box->setCursor(Qt::PointingHandCursor);
    QObject::connect(box, &QCheckBox::toggled, box, std::move(changed));
    layout->addWidget(box);
    return row;
}

// Whole numbers only; a field left empty goes back to the job's value when editing ends.
class WholeNumberValidator final : public QIntValidator {
public:
    WholeNumberValidator(const QLocale& locale, QString fallback, QObject* parent)
        : QIntValidator(0, std::numeric_limits<int>::max(), parent), fallback_(std::move(fallback)) {
        setLocale(locale);
    }
    void fixup(QString& input) const override { input = fallback_; }

private:
    QString fallback_;
};

std::vector<PickerEntry> numbers(std::initializer_list<std::pair<const char*, int>> list) {
    std::vector<PickerEntry> out;
    for (const auto& [shown, stored] : list) out.push_back({QString::fromUtf8(shown), QString::number(stored)});
    return out;
}

}  // namespace

const std::vector<PickerEntry>& frameRateEntries() {
    static const std::vector<PickerEntry> entries = [] {
        std::vector<PickerEntry> out{{QStringLiteral("Same as source"), QStringLiteral("source")}};
        for (const char* rate : {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60", "120"})
            out.push_back({QString::fromLatin1(rate) + QStringLiteral(" fps"), QString::fromLatin1(rate)});
        return out;
    }();
    return entries;
}

const std::vector<PickerEntry>& audioCodecEntries() {
    static const std::vector<PickerEntry> entries{{QStringLiteral("Copy source"), QStringLiteral("copy")},
                                                  {QStringLiteral("AAC"), QStringLiteral("aac")},
                                                  {QStringLiteral("Apple Lossless"), QStringLiteral("alac")},
                                                  {QStringLiteral("Linear PCM"), QStringLiteral("pcm")}};
    return entries;
}

std::string firstProfileOfFamily(std::string_view family) {
    for (const CodecProfile& profile : CodecProfile::all()) {
        if (CodecProfile::family(profile.id) == family) return std::string(profile.id);
    }
    return std::string(defaultProfile);
}

SettingsPanel::SettingsPanel(ModelAdapter& adapter, QWidget* parent) : QWidget(parent), adapter_(adapter) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 24, 24, 24);
    layout_->setSpacing(0);
    for (auto signal : {&ModelAdapter::jobsChanged, &ModelAdapter::selectedChanged})
        connect(&adapter_, signal, this, &SettingsPanel::refresh);
    refresh();
}

QString SettingsPanel::noteText() const {
    const auto* note = content_ ? content_->findChild<QLabel*>(QStringLiteral("batchNote")) : nullptr;
    return note ? note->text() : QString();
}

void SettingsPanel::refresh() {
    // Worker progress changes the jobs many times a second; the panel is rebuilt only when
    // something it shows has changed, so typing in it is not disturbed.
    const ConverterModel& model = adapter_.model();
    QString shown = QString::number(model.selected().size()) + QLatin1Char('|') +
                    QString::number(model.hasMixedSettings()) + QLatin1Char('|') +
                    QString::number(model.editableSelection().empty());
    int listed = 0;
    for (const Job& job : model.selectedJobs()) {
        if (listed++ == 0) {
            const std::optional<std::string> json = job.effectiveOptions().json();
            shown += text(job.id.text()) + text(job.profile) + text(json.value_or("")) +
                     (job.suffix ? QLatin1Char('=') + text(*job.suffix) : QStringLiteral("-")) +
                     QString::number(job.isFQC);
        }
        if (listed > 5) break;
        shown += QLatin1Char('|') + toQString(job.output);
    }
    if (shown == shown_ && content_) return;
    shown_ = shown;
    rebuild();
}

void SettingsPanel::rebuild() {
    // The keyboard stays on the control the user left it on (found again by its name in the
    // new content, a field with its cursor); otherwise it would fall to the window's next
    // control, the "View" tab.
    QString focused;
    int cursor = -1;
    if (content_) {
        if (QWidget* holder = QApplication::focusWidget(); holder && content_->isAncestorOf(holder)) {
            focused = holder->objectName();
            if (auto* field = qobject_cast<QLineEdit*>(holder)) cursor = field->cursorPosition();
            setFocus(Qt::OtherFocusReason);
        }
        content_->hide();
        layout_->removeWidget(content_);
        // Out of the panel at once; deleted once the event that may come from it is done.
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    const ConverterModel& model = adapter_.model();
    content_ = new QWidget(this);
    auto* column = stack(content_, 24);

    const std::size_t count = model.selected().size();
    column->addWidget(ui::label(count < 2 ? QStringLiteral("Conversion")
                                          : QStringLiteral("Batch \u00B7 %1 files").arg(count),
                                TextStyle::title2, false, QFont::DemiBold));
    if (count >= 2) {
        auto* note = ui::label(model.hasMixedSettings()
                                   ? QStringLiteral("Mixed settings. Values shown are from the first file; changes "
                                                    "apply to all selected files.")
                                   : QStringLiteral("Changes apply to all selected files."),
                               TextStyle::caption, true);
        note->setObjectName(QStringLiteral("batchNote"));
        note->setWordWrap(true);
        column->addWidget(note);
    }
    const std::optional<Job> first = model.firstSelectedJob();
    if (!first) {
        column->addWidget(ui::label(QStringLiteral("Select a video from the list."), TextStyle::body, true));
    } else {
        column->addWidget(profileSection(*first));
        column->addWidget(divider());
        column->addWidget(videoAudioSection(*first));
        column->addWidget(divider());
        column->addWidget(outputSection(*first));
    }
    column->addStretch(1);
    content_->setEnabled(!model.editableSelection().empty());
    layout_->addWidget(content_);

    if (!focused.isEmpty()) {
        if (auto* again = content_->findChild<QWidget*>(focused); again && again->isEnabled()) {
            again->setFocus(Qt::OtherFocusReason);
            if (auto* field = qobject_cast<QLineEdit*>(again); field && cursor >= 0) field->setCursorPosition(cursor);
        }
    }
}

QWidget* SettingsPanel::profileSection(const Job& job) {
    auto* section = new QWidget;
    auto* column = stack(section, 12);
    column->addWidget(ui::label(QStringLiteral("PROFILE"), TextStyle::caption, true));

    const auto all = CodecProfile::all();
    const bool known = std::ranges::any_of(all, [&](const CodecProfile& p) { return p.id == job.profile; });
    const std::string_view family = known ? CodecProfile::family(job.profile) : std::string_view("FQC");

    std::vector<PickerEntry> families;
    for (std::string_view name : CodecProfile::families()) families.push_back({text(name), text(name)});
    column->addWidget(picker(QStringLiteral("Format"), families, text(family), [this](const QString& chosen) {
        adapter_.model().setProfile(firstProfileOfFamily(chosen.toStdString()));
    }));

    QString note;
    if (job.profile.starts_with("dxv"))
        note = QStringLiteral("Normal quality, RGB or alpha. Width must be divisible by 16, height by 4 (minimum 8). "
                              "Native texture packets can produce larger files.");
    else if (job.profile.starts_with("hap"))
        note = QStringLiteral("Width and height must be divisible by 4.");
    else if (job.profile == "notchlc")
        note = QStringLiteral("Native SDR RGB export; no alpha. Width and height must be divisible by 4.");
    if (!note.isEmpty()) {
        auto* shown = ui::label(note, TextStyle::caption, true);
        shown->setWordWrap(true);
        shown->setObjectName(QStringLiteral("profileNote"));
        column->addWidget(shown);
    }

    for (const CodecProfile& profile : all) {
        if (CodecProfile::family(profile.id) != family) continue;
        const bool marked = profile.id == job.profile;
        auto* row = new QPushButton(text(profile.name));
        row->setObjectName(QStringLiteral("profile:") + text(profile.id));
        row->setProperty("plainRow", true);
        row->setProperty("marked", marked);
        row->setIcon(ui::symbolIcon(marked ? ui::Symbol::filledCircle : ui::Symbol::circle, ui::accent));
        QFont medium = ui::font(TextStyle::body, QFont::Medium);
        row->setFont(medium);
        row->setCursor(Qt::PointingHandCursor);
        connect(row, &QPushButton::clicked, this, [this, id = std::string(profile.id)] { adapter_.model().setProfile(id); });
        column->addWidget(row);
    }
    return section;
}

QWidget* SettingsPanel::videoAudioSection(const Job& job) {
    auto* section = new QWidget;
    auto* column = stack(section, 12);
    const ExportOptions options = job.effectiveOptions();
    ConverterModel& model = adapter_.model();
    auto update = [&model](auto change) { model.updateOptions(change); };

    column->addWidget(ui::label(QStringLiteral("VIDEO"), TextStyle::caption, true));
    column->addWidget(toggle(QStringLiteral("Source size"), options.width == 0 && options.height == 0, [update](bool on) {
        update([on](ExportOptions& o) {
            o.width = on ? 0 : 1920;
            o.height = on ? 0 : 1080;
        });
    }));
    if (options.width != 0 || options.height != 0) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto field = [&](const QString& title, std::int64_t value, std::int64_t ExportOptions::*member) {
            auto* edit = new QLineEdit;
            edit->setObjectName(title);
            edit->setPlaceholderText(title);
            edit->setAcceptDrops(false);  // a dropped movie is for the window, not this field
            QLocale locale;
            locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
            const QString shown = locale.toString(static_cast<qlonglong>(value));
            edit->setText(shown);
            edit->setValidator(new WholeNumberValidator(locale, shown, edit));
            connect(edit, &QLineEdit::editingFinished, edit, [edit, update, member, value, shown, locale] {
                bool ok = false;
                const qlonglong parsed = locale.toLongLong(edit->text().trimmed(), &ok);
                if (ok && parsed != value)
                    update([parsed, member](ExportOptions& o) { o.*member = parsed; });
                else
                    edit->setText(shown);
            });
            return edit;
        };
        line->addWidget(field(QStringLiteral("Width"), options.width, &ExportOptions::width));
        line->addWidget(ui::label(QStringLiteral("\u00D7"), TextStyle::callout));
        line->addWidget(field(QStringLiteral("Height"), options.height, &ExportOptions::height));
        column->addWidget(row);
    }
    column->addWidget(picker(QStringLiteral("Frame rate"), frameRateEntries(), text(options.fps),
                             [update](const QString& chosen) {
                                 update([fps = chosen.toStdString()](ExportOptions& o) { o.fps = fps; });
                             }));
    const bool known = std::ranges::any_of(CodecProfile::all(), [&](const CodecProfile& p) { return p.id == job.profile; });
    if (known && CodecProfile::supportsAlpha(job.profile)) {
        column->addWidget(toggle(QStringLiteral("Preserve alpha"), options.preserveAlpha, [update](bool on) {
            update([on](ExportOptions& o) { o.preserveAlpha = on; });
        }));
    } else {
        column->addWidget(ui::label(QStringLiteral("No alpha in this format"), TextStyle::caption, true));
    }
    column->addWidget(divider());
    column->addWidget(toggle(QStringLiteral("Audio"), options.audioEnabled, [update](bool on) {
        update([on](ExportOptions& o) { o.audioEnabled = on; });
    }));
    if (options.audioEnabled) {
        column->addWidget(picker(QStringLiteral("Audio codec"), audioCodecEntries(), text(options.audioCodec),
                                 [update](const QString& chosen) {
                                     update([codec = chosen.toStdString()](ExportOptions& o) { o.audioCodec = codec; });
                                 }));
        if (options.audioCodec != "copy") {
            column->addWidget(ui::label(QStringLiteral("Mono/stereo \u00B7 Use Copy source for surround"),
                                        TextStyle::caption2, true));
            column->addWidget(picker(QStringLiteral("Sample rate"),
                                     numbers({{"44.1 kHz", 44100}, {"48 kHz", 48000}, {"96 kHz", 96000}}),
                                     QString::number(options.audioSampleRate), [update](const QString& chosen) {
                                         update([v = chosen.toLongLong()](ExportOptions& o) { o.audioSampleRate = v; });
                                     }));
            if (options.audioCodec == "aac") {
                column->addWidget(picker(QStringLiteral("Bitrate"),
                                         numbers({{"128 kbps", 128}, {"192 kbps", 192}, {"256 kbps", 256}, {"320 kbps", 320}}),
                                         QString::number(options.audioBitrate), [update](const QString& chosen) {
                                             update([v = chosen.toLongLong()](ExportOptions& o) { o.audioBitrate = v; });
                                         }));
            } else {
                column->addWidget(picker(QStringLiteral("Bit depth"), numbers({{"16 bit", 16}, {"24 bit", 24}}),
                                         QString::number(options.audioBitDepth), [update](const QString& chosen) {
                                             update([v = chosen.toLongLong()](ExportOptions& o) { o.audioBitDepth = v; });
                                         }));
            }
        }
    }
    return section;
}

QWidget* SettingsPanel::outputSection(const Job& job) {
    auto* section = new QWidget;
    auto* column = stack(section, 10);
    ConverterModel& model = adapter_.model();
    column->addWidget(ui::label(QStringLiteral("OUTPUT \u00B7 QUICKTIME MOV"), TextStyle::caption, true));
    auto* name = new ui::WrappedText;
    name->setObjectName(QStringLiteral("outputName"));
    name->setFont(ui::font(TextStyle::callout));
    name->setText(toQString(job.output.filename()));
    column->addWidget(name);
    auto* folder = new ui::WrappedText;
    folder->setFont(ui::font(TextStyle::caption));
    ui::setTextColor(folder, ui::secondaryText);
    folder->setText(toQString(job.output.parent_path()));
    column->addWidget(folder);

    auto* suffix = new QLineEdit(job.suffix ? QString::fromStdString(*job.suffix) : QStringLiteral("_") + text(job.profile));
    suffix->setObjectName(QStringLiteral("Filename suffix"));
    suffix->setPlaceholderText(QStringLiteral("Filename suffix"));
    suffix->setAcceptDrops(false);
    connect(suffix, &QLineEdit::textEdited, this, [&model](const QString& typed) { model.setSuffix(typed.toStdString()); });
    column->addWidget(suffix);
    column->addWidget(ui::label(QStringLiteral("Original filename + suffix + .mov"), TextStyle::caption2, true));

    auto* forSelected = new QPushButton(QStringLiteral("Choose folder for selected\u2026"));
    forSelected->setObjectName(QStringLiteral("chooseForSelected"));
    connect(forSelected, &QPushButton::clicked, this, [&model] { model.chooseOutputFolder(false); });
    auto* forBatch = new QPushButton(QStringLiteral("Choose folder for entire batch\u2026"));
    forBatch->setObjectName(QStringLiteral("chooseForBatch"));
    connect(forBatch, &QPushButton::clicked, this, [&model] { model.chooseOutputFolder(true); });
    column->addWidget(forSelected);
    column->addWidget(forBatch);

    if (model.selected().size() >= 2) {
        auto* names = new QWidget;
        names->setObjectName(QStringLiteral("outputList"));
        auto* list = stack(names, 5);
        const std::vector<Job> selected = model.selectedJobs();
        for (std::size_t i = 0; i < std::min<std::size_t>(5, selected.size()); ++i) {
            auto* line = new ui::ElidedLabel(2);
            line->setFont(ui::font(TextStyle::caption));
            line->setText(toQString(selected[i].output.filename()));
            list->addWidget(line);
        }
        if (model.selected().size() >= 6)
            list->addWidget(ui::label(QStringLiteral("+ %1 more").arg(model.selected().size() - 5), TextStyle::caption));
        column->addWidget(names);
    }
    if (job.isFQC) {
        auto* note = ui::label(QStringLiteral("Choose another format to convert an FQC source."), TextStyle::caption, true);
        note->setWordWrap(true);
        column->addWidget(note);
    }
    return section;
}

}  // namespace converter
