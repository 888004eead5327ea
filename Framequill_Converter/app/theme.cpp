#include "Framequill_Converter/app/theme.hpp"

#include <charconv>
#include <cmath>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

namespace converter::ui {

QColor whiteAt(double opacity) {
    QColor white(255, 255, 255);
    white.setAlphaF(static_cast<float>(opacity));
    return white;
}

QFont font(TextStyle style, QFont::Weight weight) {
    QFont result = QApplication::font();
    int pixels = 13;
    switch (style) {
    case TextStyle::largeTitle: pixels = 26; break;
    case TextStyle::title2: pixels = 19; break;
    case TextStyle::headline:
        pixels = 14;
        if (weight == QFont::Normal) weight = QFont::DemiBold;
        break;
    case TextStyle::body: pixels = 13; break;
    case TextStyle::callout: pixels = 13; break;
    case TextStyle::caption: pixels = 11; break;
    case TextStyle::caption2: pixels = 10; break;
    }
    result.setPixelSize(pixels);
    result.setWeight(weight);
    return result;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* label(const QString& text, TextStyle style, bool secondary, QFont::Weight weight) {
    auto* result = new QLabel(text);
    result->setFont(font(style, weight));
    result->setTextFormat(Qt::PlainText);
    if (secondary) setTextColor(result, secondaryText);
    return result;
}

void centreWindow(QWidget* window) {
    QRect over;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top != window && top->isVisible() && qobject_cast<QMainWindow*>(top)) {
            over = top->frameGeometry();
            break;
        }
    }
    const QScreen* screen = over.isValid() ? QGuiApplication::screenAt(over.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (!over.isValid()) over = area;
    QRect placed(QPoint(), window->frameGeometry().size());
    placed.moveCenter(over.center());
    placed.moveLeft(std::max(area.left(), std::min(placed.left(), area.right() + 1 - placed.width())));
    placed.moveTop(std::max(area.top(), std::min(placed.top(), area.bottom() + 1 - placed.height())));
    window->move(placed.topLeft());
}

void applyTheme(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    const QColor base(24, 27, 31);
    palette.setColor(QPalette::Window, windowBackground);
    palette.setColor(QPalette::WindowText, primaryText);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(30, 34, 39));
    palette.setColor(QPalette::Text, primaryText);
    palette.setColor(QPalette::Button, QColor(38, 42, 48));
    palette.setColor(QPalette::ButtonText, primaryText);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, primaryText);
    palette.setColor(QPalette::PlaceholderText, secondaryText);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(95, 100, 106));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(95, 100, 106));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(95, 100, 106));
    app.setPalette(palette);
    QFont base13 = app.font();
    base13.setPixelSize(13);
    app.setFont(base13);
    app.setStyleSheet(QStringLiteral(R"(
QPushButton { background: rgba(255,255,255,0.07); border: 1px solid rgba(255,255,255,0.10);
              border-radius: 6px; padding: 5px 12px; color: #eceef0; }
QPushButton:hover { background: rgba(255,255,255,0.11); }
QPushButton:pressed { background: rgba(255,255,255,0.05); }
QPushButton:disabled { color: #5f646a; background: rgba(255,255,255,0.03); }
QPushButton[prominent="true"] { background: rgb(56,209,222); color: black; border: none; font-weight: 600; }
QPushButton[prominent="true"]:hover { background: rgb(84,222,233); }
QPushButton[prominent="true"]:disabled { background: rgba(56,209,222,0.30); color: rgba(0,0,0,0.55); }
QPushButton[segment="true"] { background: transparent; border: none; border-radius: 5px; padding: 4px 0px; color: #c9cdd2; }
QPushButton[segment="true"]:checked { background: rgba(255,255,255,0.14); color: white; font-weight: 600; }
QPushButton[plainRow="true"] { text-align: left; border: none; border-radius: 8px; padding: 12px;
                               background: rgba(255,255,255,0.025); }
QPushButton[plainRow="true"][marked="true"] { background: rgba(56,209,222,0.12); }
QPushButton[link="true"] { background: transparent; border: none; color: rgb(56,209,222); padding: 2px 4px; }
QComboBox { background: rgba(255,255,255,0.07); border: 1px solid rgba(255,255,255,0.10); border-radius: 6px;
            padding: 3px 8px; min-height: 20px; }
QComboBox:disabled { color: #5f646a; }
QComboBox QAbstractItemView { background: #1d2126; selection-background-color: rgb(56,209,222); selection-color: black; }
QLineEdit { background: rgba(0,0,0,0.25); border: 1px solid rgba(255,255,255,0.14); border-radius: 6px; padding: 4px 6px;
            selection-background-color: rgb(56,209,222); selection-color: black; }
QLineEdit:focus { border: 1px solid rgb(56,209,222); }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 30px; height: 18px; border-radius: 9px; background: rgba(255,255,255,0.16); }
QCheckBox::indicator:checked { background: rgb(56,209,222); }
QProgressBar { background: rgba(255,255,255,0.08); border: none; border-radius: 3px; max-height: 6px; min-height: 6px; }
QProgressBar::chunk { background: rgb(56,209,222); border-radius: 3px; }
QProgressBar[done="true"]::chunk { background: rgb(48,209,88); }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background: rgba(255,255,255,0.18); border-radius: 4px; min-height: 30px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QSplitter::handle { background: rgba(255,255,255,0.06); }
QMenuBar { background: rgb(20,23,27); }
QMenuBar::item:selected { background: rgba(255,255,255,0.10); }
QMenu { background: #1d2126; border: 1px solid rgba(255,255,255,0.10); }
QMenu::item:selected { background: rgb(56,209,222); color: black; }
QToolTip { background: #1d2126; color: #eceef0; border: 1px solid rgba(255,255,255,0.12); }
)"));
}

namespace {

void drawFilm(QPainter& p, const QRectF& r) {
    QPainterPath body;
    body.addRoundedRect(r, r.width() * 0.12, r.width() * 0.12);
    p.drawPath(body);
    const double holeW = r.width() * 0.12, holeH = r.height() * 0.12;
    QPainterPath holes;
    for (int i = 0; i < 4; ++i) {
        const double y = r.top() + r.height() * (0.12 + 0.22 * i);
        holes.addRect(QRectF(r.left() + r.width() * 0.06, y, holeW, holeH));
        holes.addRect(QRectF(r.right() - r.width() * 0.06 - holeW, y, holeW, holeH));
    }
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillPath(holes, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

}  // namespace

QIcon symbolIcon(Symbol symbol, const QColor& color, int size) {
    const int scale = 2;
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    const double s = size;
    QPen pen(color, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto triangle = [&](const QRectF& r) {
        QPainterPath path;
        path.moveTo(r.left(), r.top());
        path.lineTo(r.right(), r.center().y());
        path.lineTo(r.left(), r.bottom());
        path.closeSubpath();
        p.setPen(QPen(color, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(path);
    };
    switch (symbol) {
    case Symbol::plus:
        p.drawLine(QPointF(s * 0.5, s * 0.18), QPointF(s * 0.5, s * 0.82));
        p.drawLine(QPointF(s * 0.18, s * 0.5), QPointF(s * 0.82, s * 0.5));
        break;
    case Symbol::play: triangle(QRectF(s * 0.25, s * 0.15, s * 0.58, s * 0.7)); break;
    case Symbol::pause:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.22, s * 0.15, s * 0.2, s * 0.7), 1.5, 1.5);
        p.drawRoundedRect(QRectF(s * 0.58, s * 0.15, s * 0.2, s * 0.7), 1.5, 1.5);
        break;
    case Symbol::stop:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), s * 0.1, s * 0.1);
        break;
    case Symbol::film:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        drawFilm(p, QRectF(s * 0.16, s * 0.1, s * 0.68, s * 0.8));
        break;
    case Symbol::filmStack:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        drawFilm(p, QRectF(s * 0.24, s * 0.22, s * 0.64, s * 0.7));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, s * 0.08));
        p.drawLine(QPointF(s * 0.12, s * 0.78), QPointF(s * 0.12, s * 0.16));
        p.drawLine(QPointF(s * 0.12, s * 0.1), QPointF(s * 0.74, s * 0.1));
        break;
    case Symbol::eye: {
        QPainterPath path;
        path.moveTo(s * 0.06, s * 0.5);
        path.quadTo(s * 0.5, s * 0.02, s * 0.94, s * 0.5);
        path.quadTo(s * 0.5, s * 0.98, s * 0.06, s * 0.5);
        p.drawPath(path);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.13, s * 0.13);
        break;
    }
    case Symbol::circle: p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.38, s * 0.38); break;
    case Symbol::filledCircle:
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.38, s * 0.38);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.2, s * 0.2);
        break;
    case Symbol::playRectangle:
    case Symbol::playRectangleOnRectangle: {
        const bool stacked = symbol == Symbol::playRectangleOnRectangle;
        const QRectF front = stacked ? QRectF(s * 0.2, s * 0.26, s * 0.72, s * 0.56) : QRectF(s * 0.08, s * 0.2, s * 0.84, s * 0.6);
        p.setPen(QPen(color, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRoundedRect(front, s * 0.08, s * 0.08);
        if (stacked) {
            QPainterPath back;
            back.moveTo(s * 0.08, s * 0.68);
            back.lineTo(s * 0.08, s * 0.18);
            back.quadTo(s * 0.08, s * 0.14, s * 0.12, s * 0.14);
            back.lineTo(s * 0.8, s * 0.14);
            p.drawPath(back);
        }
        const QPointF c = front.center();
        triangle(QRectF(c.x() - s * 0.09, c.y() - s * 0.12, s * 0.2, s * 0.24));
        break;
    }
    }
    p.end();
    pixmap.setDevicePixelRatio(scale);
    return QIcon(pixmap);
}

QString fixed(double value, int precision) {
    if (!std::isfinite(value)) value = 0;
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc{}) return QStringLiteral("0");
    return QString::fromLatin1(buffer, static_cast<int>(end - buffer));
}

}  // namespace converter::ui
