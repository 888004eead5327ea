#pragma once

#include <filesystem>

#include <QTimer>
#include <QWidget>

#include "Framequill_Converter/app/fqc_preview_engine.hpp"

class QLabel;

namespace converter {

class FrameView;
class PreviewControls;

// The FQC source preview: the engine's picture, its error, play and position controls.
class FQCPreview final : public QWidget {
    Q_OBJECT
public:
    explicit FQCPreview(QWidget* parent = nullptr);

    void setUrl(const std::filesystem::path& url);
    const std::filesystem::path& url() const { return url_; }
    // Leaving the tab stops playback; the movie stays open.
    void leave();

    FQCPreviewEngine& engine() { return engine_; }
    FrameView* frameView() const { return view_; }
    PreviewControls* controls() const { return controls_; }
    QLabel* errorText() const { return errorText_; }
    // One display refresh, as the timer makes them.
    void refreshFrame();
    // The display refresh runs while playing; paused, the picture is drawn only when the
    // frame, the size or what is shown over it changes.
    bool refreshing() const { return display_.isActive(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showState();
    void refreshSoon();

    std::filesystem::path url_;
    FQCPreviewEngine engine_;
    FrameView* view_;
    QLabel* errorText_;
    PreviewControls* controls_;
    QTimer display_;
    bool reopenOnShow_ = false;
    bool refreshQueued_ = false;
};

}  // namespace converter
