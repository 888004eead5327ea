#include "Framequill_Converter/app/panes.hpp"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "Framequill_Converter/app/fqc_preview.hpp"
#include "Framequill_Converter/app/job_list.hpp"
#include "Framequill_Converter/app/movie_preview.hpp"
#include "Framequill_Converter/app/text_views.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

using ui::Symbol;
using ui::TextStyle;

QString cardTimingText(double progress, double seconds) {
    return ui::fixed(progress, 0) + QStringLiteral(" % \u00B7 ") + ui::fixed(seconds, 1) + QStringLiteral(" s");
}

// ---- preview pane

PreviewPane::PreviewPane(ModelAdapter& adapter, QWidget* parent) : QWidget(parent), adapter_(adapter) {
    pages_ = new QStackedLayout(this);

    welcome_ = new QWidget(this);
    auto* welcome = new QVBoxLayout(welcome_);
    welcome->setSpacing(16);
    welcome->addStretch(1);
    auto* symbol = new QLabel;
    symbol->setPixmap(ui::symbolIcon(Symbol::playRectangleOnRectangle, ui::accent, 72).pixmap(72, 72));
    symbol->setAlignment(Qt::AlignCenter);
    welcome->addWidget(symbol);
    auto* headline = ui::label(QStringLiteral("Your media. Ready for Framequill."), TextStyle::title2);
    headline->setAlignment(Qt::AlignCenter);
    welcome->addWidget(headline);
    auto* line = ui::label(QStringLiteral("Add videos, choose a profile, convert."), TextStyle::body, true);
    line->setAlignment(Qt::AlignCenter);
    welcome->addWidget(line);
    auto* add = new QPushButton(QStringLiteral("Add videos\u2026"));
    add->setObjectName(QStringLiteral("addVideos"));
    connect(add, &QPushButton::clicked, this, [this] { adapter_.model().chooseFiles(); });
    auto* addRow = new QHBoxLayout;
    addRow->addStretch(1);
    addRow->addWidget(add);
    addRow->addStretch(1);
    welcome->addLayout(addRow);
    welcome->addStretch(1);
    pages_->addWidget(welcome_);

    sourcePage_ = new QWidget(this);
    auto* source = new QVBoxLayout(sourcePage_);
    source->setContentsMargins(0, 0, 0, 0);
    source->setSpacing(0);
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(18, 18, 18, 18);
    title_ = new ui::ElidedLabel;
    title_->setFont(ui::font(TextStyle::callout));
    titleRow->addWidget(title_, 1);
    auto* eye = new QLabel;
    eye->setPixmap(ui::symbolIcon(Symbol::eye, ui::secondaryText, 14).pixmap(14, 14));
    titleRow->addWidget(eye);
    titleRow->addSpacing(2);
    titleRow->addWidget(ui::label(QStringLiteral("SOURCE"), TextStyle::caption, true));
    source->addLayout(titleRow);
    previewHolder_ = new QVBoxLayout;
    previewHolder_->setContentsMargins(0, 0, 0, 0);
    source->addLayout(previewHolder_, 1);
    pages_->addWidget(sourcePage_);

    for (auto signal : {&ModelAdapter::jobsChanged, &ModelAdapter::selectedChanged})
        connect(&adapter_, signal, this, &PreviewPane::refresh);
    refresh();
}

bool PreviewPane::showsWelcome() const { return pages_->currentWidget() == welcome_; }

void PreviewPane::refresh() {
    const std::optional<Job> job = adapter_.model().firstSelectedJob();
    if (!job) {
        pages_->setCurrentWidget(welcome_);
        delete fqc_;
        delete movie_;
        fqc_ = nullptr;
        movie_ = nullptr;
        return;
    }
    pages_->setCurrentWidget(sourcePage_);
    title_->setText(toQString(job->source.filename()));
    // Each player is kept while it shows the same kind of source and is handed the new URL.
    if (job->isFQC) {
        delete movie_;
        movie_ = nullptr;
        if (!fqc_) {
            fqc_ = new FQCPreview(sourcePage_);
            previewHolder_->addWidget(fqc_);
        }
        fqc_->setUrl(job->source);
    } else {
        delete fqc_;
        fqc_ = nullptr;
        if (!movie_) {
            movie_ = new MoviePreview(sourcePage_);
            previewHolder_->addWidget(movie_);
        }
        movie_->setUrl(job->source);
    }
}

void PreviewPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (fqc_) fqc_->leave();
    if (movie_) movie_->pause();
}

// ---- queue

QueueCard::QueueCard(ModelAdapter& adapter, const JobId& id, QWidget* parent)
    : QWidget(parent), adapter_(adapter), id_(id) {
    setAttribute(Qt::WA_StyledBackground, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    name_ = new ui::ElidedLabel;
    name_->setFont(ui::font(TextStyle::body, QFont::Medium));
    top->addWidget(name_, 1);
    state_ = ui::label({}, TextStyle::body);
    top->addWidget(state_);
    column->addLayout(top);

    profile_ = ui::label({}, TextStyle::caption, true);
    column->addWidget(profile_);
    progress_ = new QProgressBar;
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    column->addWidget(progress_);

    auto* bottom = new QHBoxLayout;
    timing_ = ui::label({}, TextStyle::caption);
    bottom->addWidget(timing_);
    bottom->addStretch(1);
    viewResult_ = new QPushButton(QStringLiteral("View result"));
    finder_ = new QPushButton(QStringLiteral("Finder"));
    queueAgain_ = new QPushButton(QStringLiteral("Queue again"));
    for (QPushButton* button : {viewResult_, finder_, queueAgain_}) {
        button->setFont(ui::font(TextStyle::caption, QFont::Medium));
        bottom->addWidget(button);
    }
    column->addLayout(bottom);

    failure_ = new ui::WrappedText;
    failure_->setFont(ui::font(TextStyle::caption));
    ui::setTextColor(failure_, ui::failureRed);
    column->addWidget(failure_);

    connect(viewResult_, &QPushButton::clicked, this, [this] {
        ConverterModel& model = adapter_.model();
        if (const Job* job = model.job(id_)) {
            model.addJobs({fileUrlText(toQString(job->output))});
            model.setTab(tab::view);
        }
    });
    connect(finder_, &QPushButton::clicked, this, [this] {
        if (const Job* job = adapter_.model().job(id_)) revealInFileManager(adapter_, job->output);
    });
    connect(queueAgain_, &QPushButton::clicked, this, [this] {
        if (const Job* job = adapter_.model().job(id_)) adapter_.model().queueAgain(*job);
    });
}

void QueueCard::showJob(const Job& job) {
    name_->setText(toQString(job.source.filename()));
    state_->setText(QString::fromStdString(job.state));
    const bool done = job.state == state::done;
    ui::setTextColor(state_, done ? ui::doneGreen : ui::accent);
    QString profileName;
    for (const CodecProfile& profile : CodecProfile::all()) {
        if (profile.id == job.profile) profileName = QString::fromUtf8(profile.name.data(), profile.name.size());
    }
    profile_->setText(profileName);
    const double progress = std::isfinite(job.progress) ? std::clamp(job.progress, 0.0, 100.0) : 0.0;
    progress_->setValue(static_cast<int>(progress * 10));
    if (progress_->property("done").toBool() != done) {
        progress_->setProperty("done", done);
        progress_->setStyleSheet(done ? QStringLiteral("QProgressBar::chunk { background: rgb(48,209,88); }") : QString());
    }
    timing_->setText(cardTimingText(job.progress, job.seconds));
    viewResult_->setVisible(done);
    finder_->setVisible(done);
    queueAgain_->setVisible(job.state == state::failed || job.state == state::cancelled);
    failure_->setVisible(job.state == state::failed);
    failure_->setText(QString::fromStdString(job.detail));
}

void QueueCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, ui::whiteAt(0.04));
}

QueuePane::QueuePane(ModelAdapter& adapter, QWidget* parent) : QWidget(parent), adapter_(adapter) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(18);
    auto* title = ui::label(QStringLiteral("Queue"), TextStyle::largeTitle, false, QFont::DemiBold);
    title->setContentsMargins(0, 0, 0, 10);
    column->addWidget(title);
    cardsLayout_ = new QVBoxLayout;
    cardsLayout_->setSpacing(18);
    column->addLayout(cardsLayout_);
    column->addStretch(1);
    connect(&adapter_, &ModelAdapter::jobsChanged, this, &QueuePane::refresh);
    refresh();
}

std::vector<QueueCard*> QueuePane::cards() const {
    std::vector<QueueCard*> out;
    for (int i = 0; i < cardsLayout_->count(); ++i) {
        if (auto* card = qobject_cast<QueueCard*>(cardsLayout_->itemAt(i)->widget())) out.push_back(card);
    }
    return out;
}

void QueuePane::refresh() {
    std::map<JobId, QueueCard*> kept;
    int position = 0;
    for (const Job& job : adapter_.model().jobs()) {
        if (!job.isConvertible()) continue;
        QueueCard* card = nullptr;
        if (const auto found = cards_.find(job.id); found != cards_.end()) {
            card = found->second;
            cards_.erase(found);
        } else {
            card = new QueueCard(adapter_, job.id, this);
        }
        if (cardsLayout_->indexOf(card) != position) {
            cardsLayout_->removeWidget(card);
            cardsLayout_->insertWidget(position, card);
        }
        card->showJob(job);
        kept.emplace(job.id, card);
        ++position;
    }
    for (auto& [id, card] : cards_) {
        cardsLayout_->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    cards_ = std::move(kept);
}

}  // namespace converter
