#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include "Framequill_Converter/app/model_adapter.hpp"

class QLabel;
class QPushButton;

namespace converter {

// The jobs as rows for the list view; every read goes to the model.
class JobListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { jobIdRole = Qt::UserRole + 1 };
    explicit JobListModel(ModelAdapter& adapter, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const Job* jobAt(int row) const;

private:
    void jobsChanged();

    ModelAdapter& adapter_;
    std::vector<JobId> shownIds_;  // which rows the view was last told about
};

// One job as a card: its source's still behind the name, probe detail, state and progress.
class JobRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    JobRowDelegate(ModelAdapter& adapter, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The row's tool tip, the source's path, broken into lines that fit the screen.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    ModelAdapter& adapter_;
};

// The list itself: keys for selecting and removing, the per-row context menu.
class JobListView final : public QListView {
    Q_OBJECT
public:
    explicit JobListView(ModelAdapter& adapter, QWidget* parent = nullptr);
    // Mirrors the model's selection into the view, scrolled to the rows it newly selected.
    void showSelection();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    ModelAdapter& adapter_;
    bool mirroring_ = false;
    std::set<JobId> shownSelection_;  // the selection last mirrored or made here
    std::optional<JobId> kept_;       // the row brought into view, while the list stays put
    int keptAt_ = 0;
};

// The left column of the main window.
class JobListColumn final : public QWidget {
    Q_OBJECT
public:
    explicit JobListColumn(ModelAdapter& adapter, QWidget* parent = nullptr);

    QLabel* countLine() const { return countLine_; }
    JobListView* list() const { return list_; }
    QLabel* dropHint() const { return dropHint_; }
    QPushButton* batchButton() const { return batchButton_; }
    QPushButton* entireBatchButton() const { return entireBatch_; }

private:
    void refresh();
    void batchClicked();

    ModelAdapter& adapter_;
    QLabel* countLine_;
    JobListModel* rows_;
    JobListView* list_;
    QLabel* dropHint_;
    QPushButton* batchButton_;
    QPushButton* entireBatch_;
};

// "Show in Finder": the file, selected in the desktop's file manager. When no file manager
// can be opened the model's message says so, and where the file is.
void revealInFileManager(ModelAdapter& adapter, const std::filesystem::path& file);

// The list row's and the removal item's texts, shared with the tests.
QString countLineText(std::size_t jobs, std::size_t selected);
QString rowProgressText(double progress);
QString removeItemText(const ConverterModel& model, const Job& job);

}  // namespace converter
