// The floor of a Qt program: one widget that quits at its first paint. floor_bench starts it and
// measures what any GUI program of ours costs at least before it shows anything. With "--stay" it
// shows the widget and stays idle, the floor of an idle program (uiserver_bench).
#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaint : public QWidget {
  public:
    explicit FirstPaint(bool stay) : stay_(stay) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!stay_) {
            QTimer::singleShot(0, qApp, &QApplication::quit);
        }
    }

  private:
    bool stay_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    FirstPaint window(argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("--stay"));
    window.resize(320, 200);
    window.show();
    return QApplication::exec();
}
