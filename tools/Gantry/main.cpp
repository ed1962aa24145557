// Gantry: see gantry.h.
#include "tools/Gantry/gantry.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak check stops the process's threads with ptrace, which a setuid process (not dumpable)
// refuses; it would turn every exit of the sanitizer build into a failure.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
    return tavrel::gantry::gantryMain(argc, argv);
}
