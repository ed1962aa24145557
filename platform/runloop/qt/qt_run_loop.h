// The run loop of the GUI programs: the RunLoop of platform/runloop/run_loop.h carried out on Qt's
// event loop, so that everything built on RunLoop (distributed notifications, distant-object
// connections, child-process watches) reaches the thread that also runs the widgets.
//
// - File descriptor sources are QSocketNotifiers, the loop's timers one precise QTimer set for the
//   earliest deadline on the loop's Clock, post() a queued call to the loop's thread, and signals
//   arrive through a self-pipe that the process's handler writes to.
// - Running the RunLoop (run, runFor, runUntil) runs Qt's event loop of that thread: widgets,
//   Qt timers and queued calls are served as well. QApplication::exec() serves the RunLoop's
//   sources in turn, but RunLoop::stop() does not end it.
//
// How to use: a program links tavrel_runloop_qt directly (it is an object library); its objects
// then stand in for the libev implementation of run_loop.h, which the program's other libraries
// still name through tavrel_runloop. Create the QApplication (or QCoreApplication) before the
// first RunLoop: a loop made without one throws std::runtime_error. Daemons never link this.
//
// Threads, time, signals and callback rules: exactly as run_loop.h states them.
#pragma once

#include "platform/runloop/run_loop.h"
