#include "Framequill_Converter/app/fqc_preview.hpp"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Framequill_Converter/app/preview_controls.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

FQCPreview::FQCPreview(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new FrameView;
    view_->setComposed(true);
    view_->installEventFilter(this);
    column->addWidget(view_, 1);
    errorText_ = ui::label({}, ui::TextStyle::caption);
    ui::setTextColor(errorText_, ui::failureRed);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorText_->setWordWrap(true);
    errorText_->setAlignment(Qt::AlignCenter);
    errorText_->setContentsMargins(12, 6, 12, 0);
    column->addWidget(errorText_);
    controls_ = new PreviewControls;
    controls_->togglePlay = [this] { engine_.togglePlay(); };
    controls_->seek = [this](double seconds) { engine_.seek(seconds); };
    column->addWidget(controls_);
    auto* caption = ui::label(
        QStringLiteral("Silent FQC preview \u00B7 Checkerboard shows alpha \u00B7 HDR without tone mapping"),
        ui::TextStyle::caption2, true);
    caption->setAlignment(Qt::AlignCenter);
    caption->setContentsMargins(0, 0, 0, 10);
    column->addWidget(caption);

    connect(&engine_, &FQCPreviewEngine::changed, this, &FQCPreview::showState);
    display_.setInterval(1000 / 60);
    connect(&display_, &QTimer::timeout, this, &FQCPreview::refreshFrame);
    showState();
}

void FQCPreview::setUrl(const std::filesystem::path& url) {
    if (url == url_) return;
    url_ = url;
    engine_.open(url_);
}

void FQCPreview::leave() { engine_.setPlaying(false); }

void FQCPreview::refreshFrame() {
    const qreal ratio = view_->devicePixelRatioF();
    view_->setFrame(engine_.draw(QSize(static_cast<int>(view_->width() * ratio), static_cast<int>(view_->height() * ratio))));
}

void FQCPreview::refreshSoon() {
    // Once per turn of the event loop, however many changes came in it.
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(this, [this] {
        refreshQueued_ = false;
        if (isVisible()) refreshFrame();
    }, Qt::QueuedConnection);
}

bool FQCPreview::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::Resize) refreshSoon();
    return QWidget::eventFilter(watched, event);
}

void FQCPreview::showState() {
    if (engine_.playing() && isVisible()) {
        if (!display_.isActive()) display_.start();
    } else {
        display_.stop();
        refreshSoon();
    }
    const auto& error = engine_.error();
    errorText_->setVisible(error.has_value());
    errorText_->setText(error.value_or(QString()));
    controls_->display(engine_.playing(), engine_.position(), engine_.duration(), engine_.info().frames > 0);
}

void FQCPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Appearing again opens the movie anew, paused at its start.
    if (reopenOnShow_ && !url_.empty()) engine_.open(url_);
    reopenOnShow_ = false;
    showState();
}

void FQCPreview::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    display_.stop();
    reopenOnShow_ = true;
    leave();
}

}  // namespace converter
