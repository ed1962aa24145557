/*
 * Builds a view 560 wide and as tall as asked, holding one centred label that says the settings
 * are not available yet, and gives it to the pane base through setView.
 */
#include "app/preferences/placeholder_settings.h"

#include "app/common/text_lookup.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tavrel::app {

KVQPlaceholderSettings::KVQPlaceholderSettings(QString title, int height)
    : title_(std::move(title)) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* label = new QLabel(
        QString::fromStdString(localizedString("These settings are not available yet.")), view);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    view->setFixedSize(560, height);
    setView(view);
}

} // namespace tavrel::app
