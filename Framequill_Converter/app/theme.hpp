#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

// The application's look: one accent, the dark window colours and the platform's text
// styles as fixed sizes, so every pane draws with the same vocabulary.
namespace converter::ui {

inline const QColor accent = QColor::fromRgbF(0.22f, 0.82f, 0.87f, 1.0f);
inline const QColor windowBackground = QColor::fromRgbF(0.055f, 0.065f, 0.075f, 1.0f);
inline const QColor doneGreen = QColor(48, 209, 88);
inline const QColor failureRed = QColor(255, 69, 58);
inline const QColor primaryText = QColor(236, 238, 240);
inline const QColor secondaryText = QColor(150, 156, 163);

// White over the window background at the given opacity.
QColor whiteAt(double opacity);

enum class TextStyle { largeTitle, title2, headline, body, callout, caption, caption2 };
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);

// A label in a text style; secondary labels use the secondary colour.
QLabel* label(const QString& text, TextStyle style, bool secondary = false, QFont::Weight weight = QFont::Normal);
void setTextColor(QWidget* widget, const QColor& color);

// Places a window that is about to be shown over the middle of the main window when that
// is on screen, else in the middle of the screen, and keeps it on the screen.
void centreWindow(QWidget* window);

// Dark palette, the Fusion style and the shared style sheet.
void applyTheme(QApplication& app);

// The small set of symbols the interface uses, drawn as vector shapes.
enum class Symbol {
    plus,
    play,
    pause,
    stop,
    film,
    filmStack,
    eye,
    circle,
    filledCircle,
    playRectangle,
    playRectangleOnRectangle
};
QIcon symbolIcon(Symbol symbol, const QColor& color, int size = 16);

// A number as printf's "%.Nf" writes it in the C locale, whatever locale Qt has set;
// values that are not finite read as 0.
QString fixed(double value, int precision);

}  // namespace converter::ui
