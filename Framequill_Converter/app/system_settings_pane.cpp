#include "Framequill_Converter/app/system_settings_pane.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QVBoxLayout>

#include "platform/mediaext/extension_registry.hpp"
#include "Framequill_Converter/app/theme.hpp"

namespace converter {

namespace {

void fill(QWidget* pane) {
    delete pane->layout();
    for (QWidget* child : pane->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(ui::label(QStringLiteral("Media"), ui::TextStyle::title2, false, QFont::DemiBold));
    column->addWidget(ui::label(QStringLiteral("Extensions that let the system's players decode more video formats."),
                                ui::TextStyle::caption, true));
    bool any = false;
    for (const mediaext::RegisteredExtension& extension : mediaext::registered_extensions()) {
        any = true;
        auto* toggle = new QCheckBox(QString::fromStdString(extension.identifier));
        toggle->setToolTip(QString::fromStdString(extension.path));
        toggle->setChecked(extension.enabled);
        QObject::connect(toggle, &QCheckBox::toggled, pane, [pane, id = extension.identifier](bool on) {
            std::string error;
            mediaext::set_enabled(id, on, &error);
            // Rebuilt after this switch's own signal has returned.
            QMetaObject::invokeMethod(pane, [pane] { fill(pane); }, Qt::QueuedConnection);
        });
        column->addWidget(toggle);
    }
    if (!any) column->addWidget(ui::label(QStringLiteral("No media extensions are registered."), ui::TextStyle::body, true));
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("Done"));
    done->setDefault(true);
    QObject::connect(done, &QPushButton::clicked, pane, &QWidget::close);
    buttons->addWidget(done);
    column->addLayout(buttons);
}

}  // namespace

QWidget* showMediaExtensionsPane() {
    static QPointer<QWidget> pane;
    if (!pane) {
        // A dialog, so that Return presses Done.
        pane = new QDialog(nullptr, Qt::Window);
        pane->setWindowTitle(QStringLiteral("Login Items & Extensions"));
        pane->resize(480, 300);
    }
    fill(pane);
    // Over the main window wherever it has moved since the pane was last open.
    if (!pane->isVisible()) ui::centreWindow(pane);
    pane->show();
    pane->raise();
    pane->activateWindow();
    return pane;
}

}  // namespace converter
