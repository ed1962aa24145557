// The main of every GUI test program: the test environment, then one QApplication for all tests
// (Qt allows one per process), then GoogleTest.
#include "desktop/testsupport/gui_environment.h"

#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tavrel::app::testing::GuiTestEnvironment environment;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
