// Tollmark: lists, schedules and unschedules scheduled scans through the scheduler service.
// One thread, the main one.
#include "foundation/logger/logger.h"
#include "tools/Tollmark/tollmark_command.h"

#include <unistd.h>

int main(int argc, char** argv) {
    tavrellogger_open("Tollmark", "com.tavrel.kvq.tollmark");
    const int status =
        tavrel::tollmark::runTollmark(std::vector<std::string>(argv + 1, argv + argc), ::getuid());
    tavrellogger_close();
    return status;
}
