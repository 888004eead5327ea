/*
 * Presents the converter model's jobs as a scrolling list of cards, with a count line, a drop hint
 * and batch buttons around it. JobListModel turns the model's job vector into rows and asks the
 * shared thumbnail cache for each source's still. JobRowDelegate measures and paints each card,
 * reading the job and the selection straight from the model. JobListView keeps the view's
 * selection and the model's selection in step in both directions, using a flag so that its own
 * writes are not fed back. JobListColumn sends the adapter's change signals to one refresh that
 * updates labels, buttons and the mirrored selection.
 */
#include "Framequill_Converter/app/job_list.hpp"

#include <cmath>

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "Framequill_Converter/app/text_views.hpp"
#include "Framequill_Converter/app/theme.hpp"
#include "Framequill_Converter/app/thumbnail_cache.hpp"

namespace converter {

using ui::Symbol;
using ui::TextStyle;

namespace {

// Card geometry shared by sizeHint and paint. The card is inset from the row rect by rowInsetH and
// rowInsetV, its text is padded by rowPadding, blocks are separated by rowSpacing, and the name is
// pushed right by iconSize plus 6. Because both measuring and drawing use these values, a row is
// measured at the height it is drawn at.
constexpr int rowInsetV = 3, rowInsetH = 6, rowPadding = 12, rowSpacing = 8, iconSize = 16;

// Draws at most `maxLines` wrapped lines of `text` from `top`, the last one elided with
// `mode`; returns the height used. With a null painter it only measures.
int drawLines(QPainter* painter, const QFont& font, const QString& text, int left, int top, int width, int maxLines,
              Qt::TextElideMode mode) {
    const QFontMetrics metrics(font);
    int y = 0;
    for (const QString& line : ui::wrappedLines(text, font, width, maxLines, mode)) {
        // Each line is drawn in a box one font height tall, but the step to the next line is
        // lineSpacing, which also includes leading.
        if (painter) painter->drawText(QRect(left, top + y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
    // The height is the line count times lineSpacing: three wrapped lines at a spacing of 16 give
    // 48, and no lines give 0.
    return y;
}

// The detail's own line breaks count: each is laid out on its own.
int drawParagraphs(QPainter* painter, const QFont& font, const QString& text, int left, int top, int width,
                   int maxLines) {
    // linesLeft is one budget shared by all paragraphs, so the total never goes past maxLines.
    int used = 0, linesLeft = maxLines;
    const QFontMetrics metrics(font);
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (linesLeft <= 0) break;
        // An empty paragraph is drawn as a space, so a blank line still takes one line of height
        // instead of none.
        const int height = drawLines(painter, font, paragraph.isEmpty() ? QStringLiteral(" ") : paragraph, left,
                                     top + used, width, linesLeft, Qt::ElideRight);
        used += height;
        // The lines used are recovered from the height, counting at least one. With maxLines 3 and
        // paragraphs of 2 and 4 lines, the first uses 2, the second gets 1 elided line, and any
        // further paragraph is skipped.
        linesLeft -= std::max(1, height / std::max(1, metrics.lineSpacing()));
    }
    return used;
}

// The file name without its last extension: movie.take2.mov gives movie.take2.
QString baseName(const std::filesystem::path& source) { return toQString(source.filename().replace_extension()); }

}  // namespace

// For example, 5 jobs with 2 selected reads "MEDIA · 5 · 2 selected".
QString countLineText(std::size_t jobs, std::size_t selected) {
    return QStringLiteral("MEDIA \u00B7 %1 \u00B7 %2 selected").arg(jobs).arg(selected);
}

QString rowProgressText(double progress) {
    // The negated comparison makes NaN, zero and negative values all give an empty string. The
    // 1e15 cap keeps huge values finite before flooring, and 42.9 shows as "42 %".
    if (!(progress > 0)) return {};
    // The whole-number part, as the list shows it; the queue's card rounds instead.
    return ui::fixed(std::floor(std::min(progress, 1e15)), 0) + QStringLiteral(" %");
}

// The label follows what the menu action does. When the clicked job is in a selection of two or
// more, the label names the whole selection. A lone selected job, or an unselected one, reads as a
// single removal.
QString removeItemText(const ConverterModel& model, const Job& job) {
    return model.selected().contains(job.id) && model.selected().size() > 1 ? QStringLiteral("Remove selected from list")
                                                                            : QStringLiteral("Remove from list");
}

// First asks the desktop's FileManager1 service on the session bus to show the file selected. Only
// when no proper reply comes back does it fall back to opening the containing folder.
void revealInFileManager(ModelAdapter& adapter, const std::filesystem::path& file) {
    const QString url = QUrl::fromLocalFile(toQString(file)).toString();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the id is left empty.
    call << QStringList{url} << QString();
    // This blocks the UI thread for at most two seconds. An error reply or a timeout falls through
    // to the folder fallback.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;

    // Without the service the folder is opened instead. The opener's own failure is only
    // known when it ends, so it runs here rather than detached.
    const QString folder = toQString(file.parent_path());
    // The QPointer skips the message if the adapter is gone by the time a delayed opener reports
    // failure. The path is captured by value for the same reason.
    auto failed = [adapter = QPointer<ModelAdapter>(&adapter), file] {
        if (adapter) adapter->model().setMessage("No file manager could be opened to show \u201C" + file.filename().string() +
                         "\u201D. It is in " + file.parent_path().string() + ".");
    };
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // Without xdg-open, Qt's own URL opening is used, and its result is known at once.
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) failed();
        return;
    }
    // The process is parented to the application so it outlives this function. Whichever handler
    // sees it end releases it with deleteLater.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(opener);
    process->setArguments({folder});
    // Output is discarded so the opener's messages do not reach this program's own terminal.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // A non-zero exit code or an abnormal exit counts as failure. In both cases the process object
    // is released afterwards.
    QObject::connect(process, &QProcess::finished, process, [process, failed](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0) failed();
        process->deleteLater();
    });
    // Only a failed start is handled here, because finished is not emitted then. Errors after a
    // successful start end in finished and are handled there.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        failed();
        process->deleteLater();
    });
    process->start();
}

// ---- rows

JobListModel::JobListModel(ModelAdapter& adapter, QObject* parent) : QAbstractListModel(parent), adapter_(adapter) {
    // Every job change from the adapter goes through jobsChanged, which chooses between a repaint
    // and a full reset.
    connect(&adapter_, &ModelAdapter::jobsChanged, this, &JobListModel::jobsChanged);
    // Called once directly, so that shownIds_ and the first round of still requests match the jobs
    // present at construction.
    jobsChanged();
}

int JobListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(adapter_.model().jobs().size());
}

const Job* JobListModel::jobAt(int row) const {
    const auto& jobs = adapter_.model().jobs();
    // Out-of-range rows, including -1 from an invalid index, give null, and every caller tests for
    // it.
    return row >= 0 && static_cast<std::size_t>(row) < jobs.size() ? &jobs[static_cast<std::size_t>(row)] : nullptr;
}

QVariant JobListModel::data(const QModelIndex& index, int role) const {
    const Job* job = jobAt(index.row());
    if (!job) return {};
    // The display text is the base name and the tool tip is the full path. jobIdRole gives the id
    // as text, and all other roles are empty.
    if (role == Qt::DisplayRole) return baseName(job->source);
    if (role == Qt::ToolTipRole) return toQString(job->source);
    if (role == jobIdRole) return QString::fromStdString(job->id.text());
    return {};
}

void JobListModel::jobsChanged() {
    std::vector<JobId> ids;
    for (const Job& job : adapter_.model().jobs()) ids.push_back(job.id);
    // The same ids in the same order mean only the content changed, such as state, progress or
    // detail. Marking every row changed without a reset keeps the view's selection and scroll
    // position.
    if (ids == shownIds_) {
        if (!ids.empty()) emit dataChanged(index(0), index(static_cast<int>(ids.size()) - 1));
        return;
    }
    // Any addition, removal or reordering resets the model, which clears the view's selection. The
    // column's refresh, connected to the same signal, then rebuilds it from the model through
    // showSelection.
    beginResetModel();
    shownIds_ = std::move(ids);
    endResetModel();
    // Rows shown anew ask for their stills; a failed one is asked for again next time.
    for (const Job& job : adapter_.model().jobs()) {
        if (ThumbnailCache::shared().cached(job.source)) continue;
        // The callback looks the job up again by id, because rows may have moved or the job may be
        // gone by the time the still arrives. Only that one row is repainted, and an empty result
        // is ignored.
        ThumbnailCache::shared().image(job.source, this, [this, id = job.id](const std::optional<QImage>& still) {
            if (!still) return;
            const auto& jobs = adapter_.model().jobs();
            const auto found = std::ranges::find(jobs, id, &Job::id);
            if (found == jobs.end()) return;
            const QModelIndex at = index(static_cast<int>(found - jobs.begin()));
            emit dataChanged(at, at);
        });
    }
}

JobRowDelegate::JobRowDelegate(ModelAdapter& adapter, QObject* parent) : QStyledItemDelegate(parent), adapter_(adapter) {}

QSize JobRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The static cast relies on this delegate being set only on views whose model is a
    // JobListModel, as JobListColumn sets it up.
    const auto* rows = static_cast<const JobListModel*>(index.model());
    const Job* job = rows->jobAt(index.row());
    if (!job) return {};
    // The text width is the row width less the card insets and padding, never below 120. For a
    // 300-pixel row this is 300 − 12 − 24 = 264.
    const int width = std::max(120, option.rect.width() - 2 * rowInsetH - 2 * rowPadding);
    const QFont name = ui::font(TextStyle::callout, QFont::Medium), caption = ui::font(TextStyle::caption);
    // Uses a null painter to measure the same blocks paint draws: up to two name lines, the detail
    // in up to three lines, then the one-line state row, with rowSpacing between blocks.
    const int height = drawLines(nullptr, name, baseName(job->source), 0, 0, width - iconSize - 6, 2, Qt::ElideMiddle) +
                       rowSpacing +
                       drawParagraphs(nullptr, caption, QString::fromStdString(job->detail), 0, 0, width, 3) +
                       rowSpacing + QFontMetrics(caption).height();
    // Padding and insets are added at top and bottom. The width is the row's own, so cards fill
    // the view.
    return {option.rect.width(), height + 2 * rowPadding + 2 * rowInsetV};
}

bool JobRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index) {
    // Only tool-tip events are handled here; all others go to the base delegate.
    if (!event || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString tip = index.data(Qt::ToolTipRole).toString();
    // An empty path hides any tip still showing from another row and declines the event.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    ui::showToolTip(event->globalPos(), tip, view->viewport(), option.rect);
    return true;
}

void JobRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* rows = static_cast<const JobListModel*>(index.model());
    const Job* job = rows->jobAt(index.row());
    if (!job) return;
    // The selection is read from the model, not the view's selection model, so the outline always
    // matches the model even while the two are being brought in step.
    const bool selected = adapter_.model().selected().contains(job->id);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card = QRectF(option.rect).adjusted(rowInsetH, rowInsetV, -rowInsetH, -rowInsetV);
    QPainterPath shape;
    shape.addRoundedRect(card, 8, 8);
    // Clipping to the rounded card keeps the still and the shading inside its corners. Clipping is
    // switched off again before the text and outline are drawn.
    painter->setClipPath(shape);

    // The still, filled to the card keeping its aspect, under two darkening layers.
    painter->fillRect(card, QColor(0, 0, 0, 77));
    // Only a still already in the cache is drawn. paint never requests one; JobListModel does
    // that.
    if (const auto still = ThumbnailCache::shared().cached(job->source); still && !still->isNull()) {
        // Scaling by expanding covers the whole card, and centring crops the overflow equally. A
        // 1920×1080 still on a 400×100 card becomes 400×225, losing about 62 pixels at top and at
        // bottom.
        const QSizeF size = QSizeF(still->size()).scaled(card.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(card.center().x() - size.width() / 2, card.center().y() - size.height() / 2, size.width(),
                            size.height());
        painter->drawImage(target, *still);
    }
    // The shade grows darker toward the bottom, where the state line sits.
    QLinearGradient shade(card.topLeft(), card.bottomLeft());
    shade.setColorAt(0, QColor(0, 0, 0, 102));
    shade.setColorAt(1, QColor(0, 0, 0, 224));
    painter->fillRect(card, shade);
    // The hover tint depends on the mouse tracking the view turns on.
    if (option.state & QStyle::State_MouseOver) painter->fillRect(card, ui::whiteAt(0.03));
    painter->setClipping(false);

    // Text starts inside the card's padding. y then moves down through the name, the detail and
    // the state line.
    const int left = static_cast<int>(card.left()) + rowPadding;
    const int width = static_cast<int>(card.width()) - 2 * rowPadding;
    int y = static_cast<int>(card.top()) + rowPadding;

    const QFont nameFont = ui::font(TextStyle::callout, QFont::Medium);
    const QIcon icon = ui::symbolIcon(job->isFQC ? Symbol::filmStack : Symbol::film, ui::accent, iconSize);
    icon.paint(painter, QRect(left, y + 1, iconSize, iconSize));
    painter->setPen(ui::primaryText);
    painter->setFont(nameFont);
    // A long name keeps its ending, where takes and versions differ.
    y += drawLines(painter, nameFont, baseName(job->source), left + iconSize + 6, y, width - iconSize - 6, 2,
                   Qt::ElideMiddle) +
         rowSpacing;

    const QFont caption = ui::font(TextStyle::caption);
    painter->setFont(caption);
    painter->setPen(ui::secondaryText);
    // The detail's paragraph breaks are kept, within three lines in all, the same limit sizeHint
    // measures with.
    y += drawParagraphs(painter, caption, QString::fromStdString(job->detail), left, y, width, 3) + rowSpacing;

    // The job's state string is shown as it is: green when done, the accent colour for every other
    // state.
    painter->setPen(job->state == state::done ? ui::doneGreen : ui::accent);
    const QRect stateLine(left, y, width, QFontMetrics(caption).height());
    painter->drawText(stateLine, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(job->state));
    // Progress is right-aligned in the same rect. At zero it is empty, so only the state shows.
    painter->drawText(stateLine, Qt::AlignRight | Qt::AlignVCenter, rowProgressText(job->progress));

    // The outline is inset half a pixel so its one-pixel stroke falls on whole pixels inside the
    // card edge, instead of straddling it.
    if (selected) {
        QColor outline = ui::accent;
        outline.setAlphaF(0.85f);
        painter->setPen(QPen(outline, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
    // Restores the pen, font, render hints and clip for the next row.
    painter->restore();
}

// ---- the list

JobListView::JobListView(ModelAdapter& adapter, QWidget* parent) : QListView(parent), adapter_(adapter) {
    // Extended selection gives Ctrl- and Shift-clicking. Per-pixel scrolling and non-uniform sizes
    // are needed because each row's height depends on its wrapped text.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setUniformItemSizes(false);
    // Adjust lays the rows out again on resize, so wrapped heights follow the new width.
    setResizeMode(QListView::Adjust);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // The rows draw their own outline; the platform's highlight stays off.
    setStyleSheet(QStringLiteral("QListView { background: transparent; outline: none; }"
                                 "QListView::item:selected, QListView::item:hover { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
}

void JobListView::showSelection() {
    // Before a model is set there is no selection model to mirror into.
    if (!selectionModel()) return;
    // While mirroring_ is set, selectionChanged does not write back to the model, which would
    // otherwise feed the change round again.
    mirroring_ = true;
    QItemSelection selection;
    QModelIndex firstNew, lastNew;
    const auto& jobs = adapter_.model().jobs();
    // Collects every selected row and, apart from that, the first and last rows that were not in
    // the selection last shown.
    for (std::size_t row = 0; row < jobs.size(); ++row) {
        if (!adapter_.model().selected().contains(jobs[row].id)) continue;
        const QModelIndex at = model()->index(static_cast<int>(row), 0);
        selection.select(at, at);
        if (shownSelection_.contains(jobs[row].id)) continue;
        if (!firstNew.isValid()) firstNew = at;
        lastNew = at;
    }
    // ClearAndSelect replaces the view's selection in one step, so rows deselected in the model
    // are dropped too.
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    shownSelection_ = adapter_.model().selected();
    mirroring_ = false;
    // Rows selected from elsewhere (added files, a viewed result) are brought into view,
    // as many of them as fit, the first one first.
    if (lastNew.isValid()) {
        scrollTo(lastNew);
        scrollTo(firstNew);
        // The first new row and the scroll offset are remembered, so later refreshes can keep that
        // row in view while the offset stays unchanged.
        kept_ = jobs[static_cast<std::size_t>(firstNew.row())].id;
        keptAt_ = verticalScrollBar()->value();
    } else if (kept_ && verticalScrollBar()->value() == keptAt_ && adapter_.model().selected().contains(*kept_)) {
        // Its text grows once the movie is probed; it stays in view until the list is scrolled.
        if (const auto found = std::ranges::find(jobs, *kept_, &Job::id); found != jobs.end()) {
            // Scrolling again follows the row when rows above it have changed height. The
            // resulting offset becomes the new one to compare against.
            scrollTo(model()->index(static_cast<int>(found - jobs.begin()), 0));
            keptAt_ = verticalScrollBar()->value();
        }
    } else {
        // Once the list has been scrolled, or the kept row is deselected or gone, it is no longer
        // followed.
        kept_.reset();
    }
    // A repaint is needed because the delegate draws outlines from the model's selection, which
    // may have changed where the view's did not.
    viewport()->update();
}

void JobListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    // The base class runs first, so the view updates its selection painting as usual.
    QListView::selectionChanged(selected, deselected);
    // The list's own changes become the model's selection.
    if (mirroring_) return;
    // Rebuilds the whole set from the selection model instead of applying the deltas, so the model
    // gets exactly what the view shows.
    std::set<JobId> ids;
    const auto& jobs = adapter_.model().jobs();
    for (const QModelIndex& at : selectionModel()->selectedIndexes()) {
        // Indexes past the end of the job list are skipped.
        if (at.row() >= 0 && static_cast<std::size_t>(at.row()) < jobs.size())
            ids.insert(jobs[static_cast<std::size_t>(at.row())].id);
    }
    // What the user selects here is in view already; the list must not jump.
    shownSelection_ = ids;
    // The model is written only when the set differs, which avoids a write, and any refresh it
    // would trigger, when nothing changed.
    if (ids != adapter_.model().selected()) adapter_.model().setSelected(std::move(ids));
}

void JobListView::keyPressEvent(QKeyEvent* event) {
    const auto modifiers = event->modifiers();
    // Delete and Backspace remove the model's selection, whatever the view's current row is.
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        adapter_.model().removeSelected();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_A && (modifiers & Qt::ControlModifier)) {
        if (modifiers & Qt::ShiftModifier) {
            // Clearing goes through the model; the view follows when the column refreshes.
            adapter_.model().setSelected({});
        } else {
            // Selecting everything keeps the list where it is.
            for (const Job& job : adapter_.model().jobs()) shownSelection_.insert(job.id);
            // The ids are added to shownSelection_ first, so showSelection sees no new rows and
            // does not scroll.
            adapter_.model().selectAll();
        }
        event->accept();
        return;
    }
    // Any other A is declined instead of being passed to QListView, which would use it for
    // type-ahead search. The event goes on to the parent.
    if (event->key() == Qt::Key_A) {
        event->ignore();  // left to other handlers
        return;
    }
    QListView::keyPressEvent(event);
}

void JobListView::contextMenuEvent(QContextMenuEvent* event) {
    // A click outside any row gives an invalid index with row -1, so jobAt returns null and no
    // menu appears.
    const QModelIndex at = indexAt(event->pos());
    const auto* rows = static_cast<const JobListModel*>(model());
    const Job* listed = rows->jobAt(at.row());
    if (!listed) return;
    // The job is copied because the menu runs its own event loop, during which the job vector may
    // change. The lambdas below hold that copy, not a pointer into the vector.
    const Job job = *listed;
    QMenu menu(this);
    menu.addAction(QStringLiteral("Show in Finder"), this, [this, source = job.source] {
        revealInFileManager(adapter_, source);
    });
    menu.addAction(QStringLiteral("Queue again"), this, [this, job] { adapter_.model().queueAgain(job); });
    // Removes the whole selection when the clicked job is part of it, matching the item's label.
    // Otherwise it removes only that job and leaves the selection alone.
    menu.addAction(removeItemText(adapter_.model(), job), this, [this, job] {
        if (adapter_.model().selected().contains(job.id))
            adapter_.model().removeSelected();
        else
            adapter_.model().remove(job);
    });
    // exec blocks until the menu closes, and the chosen action's lambda runs inside that loop.
    menu.exec(event->globalPos());
}

// ---- the column

JobListColumn::JobListColumn(ModelAdapter& adapter, QWidget* parent) : QWidget(parent), adapter_(adapter) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The text is filled in by refresh.
    countLine_ = ui::label({}, TextStyle::caption, true, QFont::DemiBold);
    countLine_->setContentsMargins(14, 12, 14, 6);
    layout->addWidget(countLine_);

    rows_ = new JobListModel(adapter_, this);
    list_ = new JobListView(adapter_, this);
    list_->setModel(rows_);
    // The delegate is parented to the view and goes with it.
    list_->setItemDelegate(new JobRowDelegate(adapter_, list_));
    // A stretch factor of 1 gives the list all spare height.
    layout->addWidget(list_, 1);

    auto* hint = ui::label(QStringLiteral("Ctrl/Shift click to select \u00B7 Ctrl+A all \u00B7 Delete to remove"),
                           TextStyle::caption2, true);
    hint->setContentsMargins(14, 8, 14, 0);
    layout->addWidget(hint);

    dropHint_ = ui::label(QStringLiteral("Drop videos here\nor open with Ctrl+O"), TextStyle::body, true);
    dropHint_->setAlignment(Qt::AlignCenter);
    dropHint_->setContentsMargins(30, 30, 30, 30);
    // The drop hint sits below the list in the same column and is shown only while there are no
    // jobs.
    layout->addWidget(dropHint_);

    // The text, icon and enabled state are set in refresh, depending on whether a batch is running
    // and on the selection.
    batchButton_ = new QPushButton(this);
    batchButton_->setProperty("prominent", true);
    batchButton_->setMinimumHeight(34);
    batchButton_->setCursor(Qt::PointingHandCursor);
    auto* batchHolder = new QWidget(this);
    auto* batchLayout = new QVBoxLayout(batchHolder);
    batchLayout->setContentsMargins(14, 14, 14, 14);
    batchLayout->addWidget(batchButton_);
    layout->addWidget(batchHolder);
    connect(batchButton_, &QPushButton::clicked, this, &JobListColumn::batchClicked);

    entireBatch_ = new QPushButton(QStringLiteral("Start entire batch"), this);
    auto* entireHolder = new QWidget(this);
    auto* entireLayout = new QVBoxLayout(entireHolder);
    entireLayout->setContentsMargins(14, 0, 14, 12);
    entireLayout->addWidget(entireBatch_);
    // The button sits in its own holder, so refresh can hide the button and its margins together
    // through the parent widget.
    layout->addWidget(entireHolder);
    // Starts the batch with the selection ignored, unlike batchClicked.
    connect(entireBatch_, &QPushButton::clicked, this, [this] { adapter_.model().startBatch(false); });

    // All three signals lead to the same refresh, so the column never needs to know which one
    // changed.
    for (auto signal : {&ModelAdapter::jobsChanged, &ModelAdapter::selectedChanged, &ModelAdapter::runningChanged})
        connect(&adapter_, signal, this, &JobListColumn::refresh);
    // The first fill, before any signal arrives.
    refresh();
}

void JobListColumn::refresh() {
    const ConverterModel& model = adapter_.model();
    countLine_->setText(countLineText(model.jobs().size(), model.selected().size()));
    dropHint_->setVisible(model.jobs().empty());
    // Each refresh mirrors the selection into the view again, so a selection change made anywhere
    // in the model reaches the list.
    list_->showSelection();

    const bool running = model.running();
    const bool anySelected = !model.selected().empty();
    // While a batch is running, the one button stops it and is always enabled.
    if (running) {
        batchButton_->setText(QStringLiteral("Stop"));
        batchButton_->setIcon(ui::symbolIcon(Symbol::stop, Qt::black));
        batchButton_->setEnabled(true);
    } else {
        // When not running, a selection of 3 gives "Convert selected (3)"; with nothing selected
        // the whole queue is started.
        batchButton_->setText(anySelected ? QStringLiteral("Convert selected (%1)").arg(model.selected().size())
                                          : QStringLiteral("Start queue"));
        batchButton_->setIcon(ui::symbolIcon(Symbol::play, Qt::black));
        // The same choice of jobs as the batch makes, so an enabled button always starts something.
        const bool startable = std::ranges::any_of(model.jobs(), [&](const Job& job) {
            // A job counts when it is in scope (any job when nothing is selected), is convertible
            // and is in the ready state.
            return (!anySelected || model.selected().contains(job.id)) && job.isConvertible() &&
                   job.state == state::ready;
        });
        batchButton_->setEnabled(startable);
    }
    // The entire-batch button shows only when it would do something different from the main
    // button. With 5 jobs and 2 selected it shows; with all 5 selected it is hidden.
    entireBatch_->parentWidget()->setVisible(!running && anySelected && model.selected().size() < model.jobs().size());
}

void JobListColumn::batchClicked() {
    ConverterModel& model = adapter_.model();
    // The action is decided by the model's running state at click time, not by the text last
    // shown.
    if (model.running())
        model.stopBatch();
    else
        model.startBatch(!model.selected().empty());
}

}  // namespace converter
