#pragma once

#include <QLabel>
#include <QStringList>
#include <QTextEdit>

// Texts that come from the user's files (names, paths, a worker's message) can be as long
// as a file system allows and hold no place to break. Shown here, they keep to the width
// their pane gives them instead of widening it.
namespace converter::ui {

// `text` shortened in its middle to `width`, keeping its whole ending (extension, a counter and
// the part an underscore opens before them: an output's profile or suffix) wherever that and
// the ellipsis fit, with any font; otherwise balanced around the ellipsis.
QString elidedInMiddle(const QString& text, const QFont& font, int width);

// The lines of `text` at `width`: broken between words where possible, inside a word where
// one alone is wider. Past `maxLines` the last line holds the rest, elided with `mode`
// (`elidedInMiddle` for the middle).
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines, Qt::TextElideMode mode);

// Shows `text` as the tool tip of `widget` (over `area` of it, when given), broken into lines
// that stay within the screen at `at` (and about 80 characters), so that a long name without
// spaces is readable whole.
void showToolTip(const QPoint& at, const QString& text, QWidget* widget, const QRect& area = {});

// A label of at most `maxLines` lines; what does not fit is elided in the middle, so a name
// keeps its ending (extension, counter). The whole text is its tool tip while elided.
class ElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(int maxLines = 1, QWidget* parent = nullptr);

    // The lines as drawn at the label's width.
    QStringList shownLines() const;

    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList linesAt(int width, int maxLines) const;

    int maxLines_;
};

// Selectable text shown whole, on as many lines as it takes at its width.
class WrappedText final : public QTextEdit {
    Q_OBJECT
public:
    explicit WrappedText(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return toPlainText(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
};

}  // namespace converter::ui
