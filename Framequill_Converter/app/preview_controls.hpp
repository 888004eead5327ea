#pragma once

#include <functional>
#include <optional>

#include <QImage>
#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;

namespace converter {

// Play or pause, the position slider and the time, as both previews show them.
class PreviewControls final : public QWidget {
    Q_OBJECT
public:
    explicit PreviewControls(QWidget* parent = nullptr);

    // `enabled` is false while there is nothing to play.
    void display(bool playing, double position, double duration, bool enabled);

    std::function<void()> togglePlay;
    std::function<void(double)> seek;

    QPushButton* playButton() const { return play_; }
    QSlider* slider() const { return slider_; }
    double sliderMaximum() const { return maximum_; }

private:
    QPushButton* play_;
    QSlider* slider_;
    QLabel* time_;
    double maximum_ = 0.001;
    bool dragging_ = false;
    std::optional<bool> shownPlaying_;  // the state the button's symbol shows
};

// A picture fitted into the widget at its display shape, on the preview's clear colour.
class FrameView final : public QWidget {
    Q_OBJECT
public:
    explicit FrameView(QWidget* parent = nullptr);
    // `shown` is the picture's display size where its pixels are not square; empty: its own.
    void setFrame(QImage frame, QSizeF shown = {});
    const QImage& frame() const { return frame_; }
    // When set, the picture already fills the widget at its pixel size (it was composed for it).
    void setComposed(bool composed) { composed_ = composed; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage frame_;
    QSizeF shown_;
    bool composed_ = false;
};

// "%.2f / %.2f s" in the C locale.
QString previewTimeText(double position, double duration);

}  // namespace converter
