// TavrelUpdate: see tavrel_update.h.
#include "tools/TavrelUpdate/tavrel_update.h"

int main() {
    return tavrel::tavrelupdate::tu_main();
}
