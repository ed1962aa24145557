// Where a secret could leak out of a window: the texts of every widget under a root (its text,
// tool tip, status tip, what's-this and accessible name and description) and what assistive
// technology reads from each through QAccessible. Test code only; the GUI thread.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <string>
#include <vector>

namespace tavrel::app::testing {

// The texts one widget offers, to people and to assistive technology.
inline QStringList offeredTexts(QWidget* widget) {
    QStringList texts = {widget->toolTip(),
                         widget->statusTip(),
                         widget->whatsThis(),
                         widget->accessibleName(),
                         widget->accessibleDescription(),
                         widget->windowTitle()};
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        texts << field->displayText() << field->placeholderText();
        if (field->echoMode() == QLineEdit::Normal) {
            texts << field->text();
        }
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        texts << label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        texts << button->text();
    } else if (auto* popup = qobject_cast<QComboBox*>(widget)) {
        for (int index = 0; index < popup->count(); ++index) {
            texts << popup->itemText(index);
        }
    }
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget)) {
        for (QAccessible::Text role :
             {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help}) {
            texts << accessible->text(role);
        }
        if (QAccessibleTextInterface* text = accessible->textInterface()) {
            texts << text->text(0, text->characterCount());
        }
    }
    return texts;
}

// The first of `secrets` that `root` or a widget under it offers, or "" when none does.
inline std::string exposedSecret(QWidget* root, const std::vector<std::string>& secrets) {
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        for (const QString& text : offeredTexts(widget)) {
            for (const std::string& secret : secrets) {
                if (text.contains(QString::fromStdString(secret))) {
                    return secret + " in " + widget->metaObject()->className() + " " +
                           widget->objectName().toStdString();
                }
            }
        }
    }
    return {};
}

} // namespace tavrel::app::testing
