#include "uiserver/status_item_view.h"

#include "desktop/qt/artwork.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace tavrel::uiserver {

TrayStatusItemView::TrayStatusItemView() = default;
TrayStatusItemView::~TrayStatusItemView() = default;

void TrayStatusItemView::create() {
    affinity_.check();
    icon_ = std::make_unique<QSystemTrayIcon>();
    if (menu_ != nullptr) {
        icon_->setContextMenu(menu_);
    }
    // A left click opens the menu too, as the menu bar's item does.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && menu_ != nullptr && icon_) {
                             menu_->popup(icon_->geometry().center());
                         }
                     });
}

void TrayStatusItemView::remove() {
    affinity_.check();
    icon_.reset();
}

void TrayStatusItemView::setImage(const QString& name) {
    affinity_.check();
    if (icon_) {
        icon_->setIcon(app::artworkNamed(name));
        // Shown once it has an image: a tray item without one is an empty slot.
        icon_->show();
    }
}

void TrayStatusItemView::setToolTip(const QString& text) {
    affinity_.check();
    if (icon_) {
        icon_->setToolTip(text);
    }
}

void TrayStatusItemView::setMenu(QMenu* menu) {
    affinity_.check();
    menu_ = menu;
    if (icon_) {
        icon_->setContextMenu(menu);
    }
}

} // namespace tavrel::uiserver
