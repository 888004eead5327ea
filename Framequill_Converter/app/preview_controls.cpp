#include "Framequill_Converter/app/preview_controls.hpp"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>

#include "Framequill_Converter/app/theme.hpp"

namespace converter {

namespace {
constexpr int sliderSteps = 10000;
const QColor clearColour = QColor::fromRgbF(0.035f, 0.04f, 0.05f, 1.0f);

// A click on the track goes to that point, and the handle is then under the pointer, so
// the same press drags on from there.
class SeekSlider final : public QSlider {
public:
    SeekSlider() : QSlider(Qt::Horizontal) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && maximum() > minimum()) {
            QStyleOptionSlider option;
            initStyleOption(&option);
            const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
            const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
            const QPoint at = event->position().toPoint();
            if (!handle.contains(at)) {
                const int span = groove.width() - handle.width();
                const int x = at.x() - groove.x() - handle.width() / 2;
                setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), x, span, option.upsideDown));
            }
        }
        QSlider::mousePressEvent(event);
    }
};

}  // namespace

QString previewTimeText(double position, double duration) {
    return ui::fixed(position, 2) + QStringLiteral(" / ") + ui::fixed(duration, 2) + QStringLiteral(" s");
}

PreviewControls::PreviewControls(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    play_ = new QPushButton;
    play_->setObjectName(QStringLiteral("play"));
    play_->setFixedSize(34, 28);
    play_->setIconSize(QSize(14, 14));
    row->addWidget(play_);
    slider_ = new SeekSlider;
    slider_->setRange(0, sliderSteps);
    slider_->setStyleSheet(QStringLiteral(
        "QSlider::groove:horizontal { height: 4px; background: rgba(255,255,255,0.12); border-radius: 2px; }"
        "QSlider::sub-page:horizontal { background: rgb(56,209,222); border-radius: 2px; }"
        "QSlider::handle:horizontal { width: 12px; height: 12px; margin: -4px 0; border-radius: 6px; background: white; }"));
    row->addWidget(slider_, 1);
    time_ = ui::label(previewTimeText(0, 0), ui::TextStyle::caption, true);
    time_->setMinimumWidth(110);
    time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(time_);

    connect(play_, &QPushButton::clicked, this, [this] {
        if (togglePlay) togglePlay();
    });
    connect(slider_, &QSlider::sliderPressed, this, [this] { dragging_ = true; });
    connect(slider_, &QSlider::sliderReleased, this, [this] { dragging_ = false; });
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (slider_->signalsBlocked()) return;
        if (seek) seek(maximum_ * value / sliderSteps);
    });
    display(false, 0, 0, false);
}

void PreviewControls::display(bool playing, double position, double duration, bool enabled) {
    // Called for every frame while playing: the symbol is drawn again only when it changes.
    if (shownPlaying_ != playing) {
        shownPlaying_ = playing;
        play_->setIcon(ui::symbolIcon(playing ? ui::Symbol::pause : ui::Symbol::play, ui::primaryText, 14));
    }
    play_->setEnabled(enabled);
    maximum_ = std::max(duration - 0.001, 0.001);
    if (!dragging_) {
        const QSignalBlocker quiet(slider_);
        const double fraction = std::isfinite(position) ? std::clamp(position / maximum_, 0.0, 1.0) : 0.0;
        slider_->setValue(static_cast<int>(std::lround(fraction * sliderSteps)));
    }
    time_->setText(previewTimeText(position, duration));
}

FrameView::FrameView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(160, 90);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void FrameView::setFrame(QImage frame, QSizeF shown) {
    // The same picture again paints nothing.
    if (frame.cacheKey() == frame_.cacheKey() && shown == shown_) return;  // null pictures share key 0
    frame_ = std::move(frame);
    shown_ = shown;
    update();
}

void FrameView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), clearColour);
    if (frame_.isNull()) return;
    if (composed_) {
        painter.drawImage(QRectF(rect()), frame_);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF fitted = (shown_.isEmpty() ? QSizeF(frame_.size()) : shown_).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
    painter.drawImage(target, frame_);
}

}  // namespace converter
