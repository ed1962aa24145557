// Remove Tavrel Anti-Virus: the wizard that takes the product off the machine through the
// installer deployer. One thread, "main", running the Qt run loop: widgets, the deployer's
// notifications, the poll timer and the distant-object calls all happen there.
#include "platform/runloop/qt/qt_run_loop.h"
#include "tools/RemoveTavrelAntiVirus/removal_model.h"
#include "tools/RemoveTavrelAntiVirus/removal_window.h"

#include <QApplication>
#include <pthread.h>

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    QApplication application(argc, argv);
    tavrel::RunLoop loop;
    const std::string resources =
        QCoreApplication::applicationDirPath().toStdString() + "/Resources";

    tavrel::removal::RemovalWindow window;
    tavrel::removal::ZTKRemoveAppDelegate delegate(window, loop, resources,
                                                   tavrel::removal::localizationsIn(resources));
    window.onContinue = [&delegate] { delegate.startRemoval(); };
    window.onClose = [&delegate] { delegate.quit(); };
    window.onTerminate = [&loop] { loop.stop(); };
    delegate.applicationDidFinishLaunching();
    window.show();
    loop.run();
    return 0;
}
