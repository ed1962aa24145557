// TavrelUpdate: see tavrel_update.h.
#include "tools/TavrelUpdate/tavrel_update.h"

#include <string_view>
#include <vector>

// Passes the arguments after the program name to tu_main, or none if argc is zero.
int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tavrel::tavrelupdate::tu_main(arguments);
}
