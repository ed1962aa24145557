// A library the road preloads (LD_PRELOAD) into the desktop programs it drives, so that it can
// read and press what a person would see and press, without the programs carrying any test code.
// Once the program's QApplication exists, the library listens on the local socket
// $TAVREL_UI_HOOK_DIR/<program file name> (a folder of the driving user, 0700) and answers one
// request per connection, a line of tab-separated words:
//   windows                      the visible windows with their texts, buttons, progress bars
//                                and list rows
//   click  TITLE TEXT            presses the button (text or tool tip) or tool bar action TEXT
//   select TITLE CELL            selects the list row holding CELL in window TITLE
//   grab   TITLE FILE            saves window TITLE as a PNG file
//   close  TITLE                 closes window TITLE, as its close box does
//   tray   FILE                  saves the tray icon's image as a PNG file
//   looks  FOLDER FROM           saves the looks given to the tray icon so far, from the FROM-th
//                                (from 0; a look repeated at once counts once), as
//                                FOLDER/look-N.png; answers their count and the icon's tool tip
//   menu                         opens the tray icon's menu as a click on the icon does, lists
//                                its items, and closes it
//   choose TEXT                  opens the tray icon's menu and clicks its item TEXT
// TITLE is a part of a visible window's title, "#N" for the Nth window "windows" lists (from 0),
// or "<modal>" for the modal dialog in front. Never part of a delivered program.
//
// Threads: the programs' GUI thread; the object-creation callbacks on any thread.
#include "tools/tavrel-road/road_hook.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <vector>

// Qt's object-creation hooks (the table debugging tools use; stable within Qt 6).
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace tavrel::road {
namespace {

enum HookIndex { kAddQObject = 3, kRemoveQObject = 4 };
using ObjectCallback = void (*)(QObject*);

// Every QObject alive: a tray icon has no parent and no window, so it is found here only.
std::mutex objectsLock;
std::set<QObject*>& liveObjects() {
    static auto* objects = new std::set<QObject*>;
    return *objects;
}
ObjectCallback previousAdd = nullptr;
ObjectCallback previousRemove = nullptr;

void objectAdded(QObject* object) {
    {
        const std::lock_guard<std::mutex> hold(objectsLock);
        liveObjects().insert(object);
    }
    if (previousAdd != nullptr) {
        previousAdd(object);
    }
}
void objectRemoved(QObject* object) {
    {
        const std::lock_guard<std::mutex> hold(objectsLock);
        liveObjects().erase(object);
    }
    if (previousRemove != nullptr) {
        previousRemove(object);
    }
}

// Installed when the library is loaded, before the program makes its first object.
[[maybe_unused]] const bool hooksInstalled = [] {
    previousAdd = reinterpret_cast<ObjectCallback>(qtHookData[kAddQObject]);
    previousRemove = reinterpret_cast<ObjectCallback>(qtHookData[kRemoveQObject]);
    qtHookData[kAddQObject] = reinterpret_cast<quintptr>(&objectAdded);
    qtHookData[kRemoveQObject] = reinterpret_cast<quintptr>(&objectRemoved);
    return true;
}();

// The looks given to the tray icon, in order, a look repeated at once kept once. GUI thread.
std::vector<QImage>& trayLooks() {
    static auto* looks = new std::vector<QImage>;
    return *looks;
}

void recordTrayLook(const QIcon& icon) {
    const QImage look = icon.pixmap(kTrayImageSize).toImage();
    if (trayLooks().empty() || trayLooks().back() != look) {
        trayLooks().push_back(look);
    }
}

// One line of a request or answer.
QString plain(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}

// A button's text without its mnemonic marks.
QString buttonText(QString text) {
    return plain(text.remove(QLatin1Char('&')));
}

// What a label shows: rich text as the words it reads.
QString labelText(const QLabel& label) {
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    return plain(rich ? QTextDocumentFragment::fromHtml(label.text()).toPlainText().trimmed()
                      : label.text());
}

// The visible windows, in the order "windows" lists them.
QWidgetList visibleWindows() {
    QWidgetList windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            windows << window;
        }
    }
    return windows;
}

// A part of a visible window's title, "#N" for the Nth window "windows" lists (from 0), or
// "<modal>" for the modal dialog in front.
QWidget* windowTitled(const QString& part) {
    if (part == QLatin1String("<modal>")) {
        return QApplication::activeModalWidget();
    }
    const QWidgetList windows = visibleWindows();
    if (part.startsWith(QLatin1Char('#'))) {
        bool number = false;
        const int index = part.mid(1).toInt(&number);
        return number && index >= 0 && index < windows.size() ? windows[index] : nullptr;
    }
    for (QWidget* window : windows) {
        if (window->windowTitle().contains(part)) {
            return window;
        }
    }
    return nullptr;
}

// The widget as a list or table with rows, null for anything else (a table's header shows the
// same model's columns, not its rows).
QAbstractItemView* listView(QWidget* widget) {
    auto* view = qobject_cast<QAbstractItemView*>(widget);
    if (view == nullptr || qobject_cast<QHeaderView*>(widget) != nullptr ||
        view->model() == nullptr) {
        return nullptr;
    }
    return view;
}

QString describeWindows() {
    QString answer;
    for (QWidget* window : visibleWindows()) {
        answer += QStringLiteral("window\t%1%2\n")
                      .arg(plain(window->windowTitle()), window == QApplication::activeModalWidget()
                                                             ? QStringLiteral("\t<modal>")
                                                             : QString());
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            // A dialog on the window is a window of its own.
            if (widget->window() != window || !widget->isVisibleTo(window)) {
                continue;
            }
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
                answer += QStringLiteral("label\t%1\n").arg(labelText(*label));
            } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                answer += QStringLiteral("button\t%1\t%2\t%3\n")
                              .arg(buttonText(button->text()), plain(button->toolTip()),
                                   button->isEnabled() ? QStringLiteral("enabled")
                                                       : QStringLiteral("disabled"));
            } else if (auto* progress = qobject_cast<QProgressBar*>(widget)) {
                answer += QStringLiteral("progress\t%1\t%2\t%3\n")
                              .arg(progress->value())
                              .arg(progress->minimum())
                              .arg(progress->maximum());
            } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
                answer += QStringLiteral("field\t%1\n").arg(plain(field->text()));
            } else if (auto* view = listView(widget)) {
                const QAbstractItemModel& model = *view->model();
                for (int row = 0; row < model.rowCount(view->rootIndex()); ++row) {
                    QStringList cells;
                    for (int column = 0; column < model.columnCount(view->rootIndex()); ++column) {
                        cells << plain(
                            model.index(row, column, view->rootIndex()).data().toString());
                    }
                    answer += QStringLiteral("row\t%1\n").arg(cells.join(QLatin1Char('\t')));
                }
            } else if (auto* bar = qobject_cast<QToolBar*>(widget)) {
                for (QAction* action : bar->actions()) {
                    if (!action->text().isEmpty()) {
                        answer += QStringLiteral("action\t%1\n").arg(buttonText(action->text()));
                    }
                }
            }
        }
    }
    return answer;
}

QString click(QWidget* window, const QString& text) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (button->window() == window && button->isVisibleTo(window) &&
            (buttonText(button->text()) == text || plain(button->toolTip()) == text)) {
            if (!button->isEnabled()) {
                return QStringLiteral("error\tdisabled ") + text;
            }
            // After the answer: the press may open a modal dialog with a loop of its own.
            QTimer::singleShot(0, button, [target = QPointer<QAbstractButton>(button)] {
                if (target) {
                    target->click();
                }
            });
            return QStringLiteral("ok");
        }
    }
    for (QToolBar* bar : window->findChildren<QToolBar*>()) {
        for (QAction* action : bar->actions()) {
            if (buttonText(action->text()) == text && action->isEnabled()) {
                QTimer::singleShot(0, action, [target = QPointer<QAction>(action)] {
                    if (target) {
                        target->trigger();
                    }
                });
                return QStringLiteral("ok");
            }
        }
    }
    return QStringLiteral("error\tno button ") + text;
}

QString select(QWidget* window, const QString& cell) {
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        QAbstractItemView* view = listView(widget);
        if (view == nullptr || !view->isVisibleTo(window)) {
            continue;
        }
        const QAbstractItemModel& model = *view->model();
        for (int row = 0; row < model.rowCount(view->rootIndex()); ++row) {
            for (int column = 0; column < model.columnCount(view->rootIndex()); ++column) {
                const QModelIndex index = model.index(row, column, view->rootIndex());
                if (plain(index.data().toString()) == cell) {
                    view->setCurrentIndex(index);
                    view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                              QItemSelectionModel::Rows);
                    return QStringLiteral("ok");
                }
            }
        }
    }
    return QStringLiteral("error\tno row ") + cell;
}

QString grab(QWidget* window, const QString& file) {
    return window->grab().save(file, "PNG") ? QStringLiteral("ok")
                                            : QStringLiteral("error\tcannot write ") + file;
}

// The program's tray icon with an image, or null.
QSystemTrayIcon* trayIcon() {
    // Held while looking, so that no object of another thread goes meanwhile; only this thread's
    // objects, where the tray icon lives, are looked into.
    const std::lock_guard<std::mutex> hold(objectsLock);
    for (QObject* object : liveObjects()) {
        if (object->thread() != QThread::currentThread()) {
            continue;
        }
        if (auto* candidate = qobject_cast<QSystemTrayIcon*>(object);
            candidate != nullptr && !candidate->icon().isNull()) {
            return candidate;
        }
    }
    return nullptr;
}

QString trayImage(const QString& file) {
    QSystemTrayIcon* icon = trayIcon();
    if (icon == nullptr) {
        return QStringLiteral("error\tno tray icon");
    }
    if (!icon->icon().pixmap(kTrayImageSize).toImage().save(file, "PNG")) {
        return QStringLiteral("error\tcannot write ") + file;
    }
    return icon->isVisible() ? QStringLiteral("ok\tshown") : QStringLiteral("ok\thidden");
}

QString saveTrayLooks(const QString& folder, const QString& from) {
    bool number = false;
    const qsizetype first = from.toLongLong(&number);
    if (!number || first < 0) {
        return QStringLiteral("error\tbad index ") + from;
    }
    const std::vector<QImage>& looks = trayLooks();
    for (auto index = static_cast<std::size_t>(first); index < looks.size(); ++index) {
        const QString file = folder + QStringLiteral("/look-%1.png").arg(index);
        if (!looks[index].save(file, "PNG")) {
            return QStringLiteral("error\tcannot write ") + file;
        }
    }
    QSystemTrayIcon* icon = trayIcon();
    return QStringLiteral("ok\t%1\t%2").arg(looks.size()).arg(icon ? plain(icon->toolTip()) : "");
}

// The tray icon's menu, opened where the icon is as a click on it opens it (the menu checks its
// items as it opens); null without one.
QMenu* openTrayMenu() {
    QSystemTrayIcon* icon = trayIcon();
    QMenu* menu = icon != nullptr ? icon->contextMenu() : nullptr;
    if (menu != nullptr && !menu->isVisible()) {
        menu->popup(icon->geometry().center());
    }
    return menu;
}

QString listTrayMenu() {
    QMenu* menu = openTrayMenu();
    if (menu == nullptr) {
        return QStringLiteral("error\tno tray menu");
    }
    QString answer;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator() && action->isVisible()) {
            answer += QStringLiteral("item\t%1\t%2\n")
                          .arg(buttonText(action->text()), action->isEnabled()
                                                               ? QStringLiteral("enabled")
                                                               : QStringLiteral("disabled"));
        }
    }
    menu->hide();
    return answer;
}

QString chooseFromTrayMenu(const QString& text) {
    QMenu* menu = openTrayMenu();
    if (menu == nullptr) {
        return QStringLiteral("error\tno tray menu");
    }
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->isVisible() || buttonText(action->text()) != text) {
            continue;
        }
        if (!action->isEnabled()) {
            menu->hide();
            return QStringLiteral("error\tdisabled ") + text;
        }
        // As a click does: the menu closes, then the item acts (after the answer, as a press).
        QTimer::singleShot(0, action,
                           [menu = QPointer<QMenu>(menu), target = QPointer<QAction>(action)] {
                               if (menu) {
                                   menu->hide();
                               }
                               if (target) {
                                   target->trigger();
                               }
                           });
        return QStringLiteral("ok");
    }
    menu->hide();
    return QStringLiteral("error\tno menu item ") + text;
}

QString answer(const QString& request) {
    const QStringList words = request.split(QLatin1Char('\t'));
    const QString& verb = words.front();
    if (verb == QLatin1String("windows")) {
        return describeWindows();
    }
    if (verb == QLatin1String("tray") && words.size() == 2) {
        return trayImage(words[1]);
    }
    if (verb == QLatin1String("looks") && words.size() == 3) {
        return saveTrayLooks(words[1], words[2]);
    }
    if (verb == QLatin1String("menu") && words.size() == 1) {
        return listTrayMenu();
    }
    if (verb == QLatin1String("choose") && words.size() == 2) {
        return chooseFromTrayMenu(words[1]);
    }
    const bool known =
        (verb == QLatin1String("close") && words.size() == 2) ||
        (words.size() == 3 && (verb == QLatin1String("click") || verb == QLatin1String("select") ||
                               verb == QLatin1String("grab")));
    if (!known) {
        return QStringLiteral("error\tunknown request");
    }
    QWidget* window = windowTitled(words[1]);
    if (window == nullptr) {
        return QStringLiteral("error\tno window ") + words[1];
    }
    if (verb == QLatin1String("click")) {
        return click(window, words[2]);
    }
    if (verb == QLatin1String("select")) {
        return select(window, words[2]);
    }
    if (verb == QLatin1String("grab")) {
        return grab(window, words[2]);
    }
    window->close();
    return QStringLiteral("ok");
}

void startListening() {
    // Programs this one starts are not driven.
    ::unsetenv("LD_PRELOAD");
    const QString folder = qEnvironmentVariable(kHookFolderVariable);
    if (folder.isEmpty()) {
        return;
    }
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name =
        folder + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
        qWarning("road hook: cannot listen on %s", qPrintable(name));
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client] {
                if (!client->canReadLine()) {
                    return;
                }
                const QString request = QString::fromUtf8(client->readLine()).trimmed();
                client->write(answer(request).toUtf8());
                client->disconnectFromServer();
            });
        }
    });
}

Q_COREAPP_STARTUP_FUNCTION(startListening)

} // namespace
} // namespace tavrel::road

// The tray icon tells nobody when its image changes, so the program's calls are caught on their
// way to Qt (a preloaded library's definition comes first) and passed on.
void QSystemTrayIcon::setIcon(const QIcon& icon) {
    using SetIcon = void (*)(QSystemTrayIcon*, const QIcon&);
    static const auto qtSetIcon =
        reinterpret_cast<SetIcon>(::dlsym(RTLD_NEXT, "_ZN15QSystemTrayIcon7setIconERK5QIcon"));
    tavrel::road::recordTrayLook(icon);
    if (qtSetIcon != nullptr) {
        qtSetIcon(this, icon);
    }
}
