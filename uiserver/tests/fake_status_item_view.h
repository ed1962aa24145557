// A StatusItemView that shows nothing and remembers what the icon controller asked of it.
// Test code only.
#pragma once

#include "uiserver/status_item_view.h"

#include <QMenu>
#include <QString>

namespace tavrel::uiserver::testing {

class FakeStatusItemView : public StatusItemView {
  public:
    void create() override {
        ++created;
        exists = true;
        image.clear();
        toolTip.clear();
    }
    void remove() override { exists = false; }
    void setImage(const QString& name) override { image = name; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setMenu(QMenu* attached) override { menu = attached; }

    int created = 0;
    bool exists = false;
    QString image;
    QString toolTip;
    QMenu* menu = nullptr;
};

} // namespace tavrel::uiserver::testing
