// TavrelV8Migration: one argument chooses the job; it prints nothing and always exits 0.
#include "tools/TavrelV8Migration/v8_migration.h"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.emplace_back(argv[index]);
    }
    tavrel::migration::run(arguments);
    return 0;
}
