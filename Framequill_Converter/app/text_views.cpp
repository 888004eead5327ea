#include "Framequill_Converter/app/text_views.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

namespace converter::ui {

namespace {

// Where a name's ending starts: its extension, a counter before it ("_2") and the part an
// underscore opens before those (the profile or suffix of an output: "_fqc-standard_2.mov").
qsizetype endingStart(const QString& name) {
    qsizetype at = name.size();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const auto isExtension = [&](qsizetype from) {
        const QStringView rest = QStringView(name).mid(from);
        return !rest.isEmpty() && rest.size() <= 8 && std::ranges::all_of(rest, [](QChar c) { return c.isLetterOrNumber(); });
    };
    if (dot > 0 && isExtension(dot + 1)) at = dot;
    const auto partBefore = [&](qsizetype end) { return end > 0 ? name.lastIndexOf(QLatin1Char('_'), end - 1) : -1; };
    qsizetype part = partBefore(at);
    const auto isCounter = [&](qsizetype from, qsizetype end) {
        return end - from > 1 && std::all_of(name.begin() + from + 1, name.begin() + end, [](QChar c) { return c.isDigit(); });
    };
    if (part > 0 && isCounter(part, at) && partBefore(part) > 0) part = partBefore(part);
    return part > 0 ? part : at;
}

}  // namespace

QString elidedInMiddle(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= width) return text;
    const qsizetype start = endingStart(text);
    const QString ending = text.mid(start);
    // The rest is shortened in its own middle; glyphs that join across the cut may widen it a little.
    const int ellipsis = metrics.horizontalAdvance(QChar(0x2026));
    if (!ending.isEmpty() && start > 0) {
        for (int room = width - metrics.horizontalAdvance(ending); room >= ellipsis; room -= 2) {
            const QString shown = metrics.elidedText(text.left(start), Qt::ElideMiddle, room) + ending;
            if (metrics.horizontalAdvance(shown) <= width) return shown;
        }
    }
    // Without room for the ending and an ellipsis, both halves are balanced as usual.
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}

QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines, Qt::TextElideMode mode) {
    width = std::max(1, width);
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        QString piece = text.mid(line.textStart(), line.textLength());
        if (lines.size() + 1 == maxLines && line.textStart() + line.textLength() < text.size()) {
            const QString rest = text.mid(line.textStart()).simplified();
            piece = mode == Qt::ElideMiddle ? elidedInMiddle(rest, font, width) : metrics.elidedText(rest, mode, width);
        }
        lines << piece.trimmed();
    }
    layout.endLayout();
    return lines;
}

void showToolTip(const QPoint& at, const QString& text, QWidget* widget, const QRect& area) {
    const QFont font = QToolTip::font();
    const QFontMetrics metrics(font);
    const QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = widget ? widget->screen() : QGuiApplication::primaryScreen();
    // The tip's frame and margins take a little of the screen's width too.
    int width = 80 * metrics.averageCharWidth();
    if (screen) width = std::min(width, screen->availableGeometry().width() - 4 * metrics.averageCharWidth());
    QStringList lines = wrappedLines(text, font, width, std::numeric_limits<int>::max(), Qt::ElideNone);
    // A tip that looks like markup is drawn as markup, so a name such as "<b>take</b>.mov"
    // would lose its brackets: the name goes in escaped, its lines kept as broken here.
    for (QString& line : lines) line = line.toHtmlEscaped();
    QToolTip::showText(at, QStringLiteral("<p style='white-space:pre'>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>"),
                       widget, area);
}

// ---- elided label

ElidedLabel::ElidedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
}

QStringList ElidedLabel::linesAt(int width, int maxLines) const {
    const QMargins margins = contentsMargins();
    return wrappedLines(text(), font(), width - margins.left() - margins.right(), maxLines, Qt::ElideMiddle);
}

QStringList ElidedLabel::shownLines() const { return linesAt(width(), maxLines_); }

QSize ElidedLabel::minimumSizeHint() const {
    // A few characters around the ellipsis: enough to tell there is a name.
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    const int least = metrics.horizontalAdvance(QStringLiteral("\u2026")) + 4 * metrics.averageCharWidth();
    return {std::min(QLabel::sizeHint().width(), least + margins.left() + margins.right()),
            metrics.height() + margins.top() + margins.bottom()};
}

bool ElidedLabel::hasHeightForWidth() const { return maxLines_ > 1; }

int ElidedLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    const auto lines = static_cast<int>(std::max<qsizetype>(1, linesAt(width, maxLines_).size()));
    return metrics.height() + (lines - 1) * metrics.lineSpacing() + margins.top() + margins.bottom();
}

bool ElidedLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const bool elided = linesAt(width(), maxLines_ + 1).size() > maxLines_;
        if (elided)
            showToolTip(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QStringList lines = shownLines();
    if (lines.size() == 1) {
        style()->drawItemText(&painter, area, alignment() | Qt::TextSingleLine, palette(), isEnabled(), lines.front(),
                              foregroundRole());
        return;
    }
    // Several lines: the label is as tall as they are.
    const QFontMetrics metrics(font());
    const int flags = (alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine;
    int y = area.top();
    for (const QString& line : lines) {
        style()->drawItemText(&painter, QRect(area.left(), y, area.width(), metrics.height()), flags, palette(),
                              isEnabled(), line, foregroundRole());
        y += metrics.lineSpacing();
    }
}

// ---- wrapped, selectable text

namespace {

// The size the text takes at `width` (unbounded when negative), laid out as the view lays it out.
QSizeF laidOut(const QTextEdit& view, int width) {
    QTextDocument measure;
    measure.setDefaultFont(view.font());
    measure.setDocumentMargin(view.document()->documentMargin());
    measure.setDefaultTextOption(view.document()->defaultTextOption());
    measure.setPlainText(view.toPlainText());
    measure.setTextWidth(width < 0 ? -1 : std::max(1, width));
    return {measure.idealWidth(), measure.size().height()};
}

}  // namespace

WrappedText::WrappedText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);
    setAcceptDrops(false);  // a dropped movie is for the window
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedText::setText(const QString& text) {
    if (text == toPlainText()) return;
    setPlainText(text);
    updateGeometry();
}

int WrappedText::heightForWidth(int width) const {
    const int frame = 2 * frameWidth();
    return static_cast<int>(std::ceil(laidOut(*this, width - frame).height())) + frame;
}

QSize WrappedText::sizeHint() const {
    // As a word-wrapping label asks: its whole text on one line, up to about 80 characters.
    const int frame = 2 * frameWidth();
    const int width = std::min(static_cast<int>(std::ceil(laidOut(*this, -1).width())),
                               80 * fontMetrics().averageCharWidth()) + frame;
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {std::min(sizeHint().width(), 8 * metrics.averageCharWidth()), metrics.height() + 2 * frameWidth()};
}

}  // namespace converter::ui
