#pragma once

#include <map>

#include <QWidget>

#include "Framequill_Converter/app/model_adapter.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace converter {

namespace ui {
class WrappedText;
}
class FQCPreview;
class MoviePreview;

// The right-hand pane of "View" and "Convert": the welcome screen, or the first selected
// job's source with its preview (the FQC player for FQC sources, the movie player otherwise).
class PreviewPane final : public QWidget {
    Q_OBJECT
public:
    explicit PreviewPane(ModelAdapter& adapter, QWidget* parent = nullptr);

    bool showsWelcome() const;
    // The preview on screen; null on the welcome screen.
    FQCPreview* fqcPreview() const { return fqc_; }
    MoviePreview* moviePreview() const { return movie_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    ModelAdapter& adapter_;
    QStackedLayout* pages_;
    QWidget* welcome_;
    QWidget* sourcePage_;
    QLabel* title_;
    QVBoxLayout* previewHolder_;
    FQCPreview* fqc_ = nullptr;
    MoviePreview* movie_ = nullptr;
};

// One convertible job on the "Queue" tab.
class QueueCard final : public QWidget {
    Q_OBJECT
public:
    QueueCard(ModelAdapter& adapter, const JobId& id, QWidget* parent = nullptr);
    void showJob(const Job& job);

    QLabel* status() const { return state_; }
    QLabel* timing() const { return timing_; }
    QPushButton* viewResult() const { return viewResult_; }
    QPushButton* finder() const { return finder_; }
    QPushButton* queueAgain() const { return queueAgain_; }
    ui::WrappedText* failure() const { return failure_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ModelAdapter& adapter_;
    JobId id_;
    QLabel* name_;
    QLabel* state_;
    QLabel* profile_;
    QProgressBar* progress_;
    QLabel* timing_;
    QPushButton* viewResult_;
    QPushButton* finder_;
    QPushButton* queueAgain_;
    ui::WrappedText* failure_;
};

// The "Queue" tab: a card per convertible job, in list order.
class QueuePane final : public QWidget {
    Q_OBJECT
public:
    explicit QueuePane(ModelAdapter& adapter, QWidget* parent = nullptr);
    std::vector<QueueCard*> cards() const;

private:
    void refresh();

    ModelAdapter& adapter_;
    QVBoxLayout* cardsLayout_;
    // Cards are kept per job while it is listed, so a click is never lost to a redraw.
    std::map<JobId, QueueCard*> cards_;
};

// "%.0f %% · %.1f s" in the C locale.
QString cardTimingText(double progress, double seconds);

}  // namespace converter
