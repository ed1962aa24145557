// tavrel-screen-grab FILE: saves the whole screen of the X display in DISPLAY as a PNG file. The
// demo takes its pictures of the desktop application with it.
#include "desktop/common/command_line.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: tavrel-screen-grab FILE.png\n"
    "Saves the whole screen of the X display in DISPLAY as a PNG file.\n";

} // namespace

int main(int argc, char** argv) {
    // Answered before Qt starts, which needs a display: --help and a wrong command line need none.
    using namespace tavrel::app;
    DesktopCommandLine line = readDesktopCommandLine(argc, argv, Operands::Files);
    if (line.verdict == DesktopCommandLine::Verdict::Run && line.operands.size() != 1) {
        line.verdict = DesktopCommandLine::Verdict::Wrong;
        line.wrong = "one FILE.png is needed";
    }
    if (const std::optional<int> answered = answerCommandLine(line, "tavrel-screen-grab", kUsage)) {
        return *answered;
    }
    QGuiApplication application(argc, argv);
    const QString file = QString::fromLocal8Bit(line.operands.front().c_str());
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "tavrel-screen-grab: no screen\n");
        return 1;
    }
    if (!screen->grabWindow(0).save(file, "PNG")) {
        std::fprintf(stderr, "tavrel-screen-grab: cannot write %s\n",
                     line.operands.front().c_str());
        return 1;
    }
    return 0;
}
