// The floor of a Qt program: one widget that quits at its first paint. floor_bench starts it and
// measures what any GUI program of ours costs at least before it shows anything.
#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaint : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override { QTimer::singleShot(0, qApp, &QApplication::quit); }
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    FirstPaint window;
    window.resize(320, 200);
    window.show();
    return QApplication::exec();
}
