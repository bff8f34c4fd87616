/*
 * Starts the GUI program, or prints why no display is available and exits 1.
 */
#include <cstdio>

#include "backup_app/gui/app_main.h"

int main(int, char** argv) {
    if (auto missing = tavorel::gui::missing_display_message()) {
        std::fprintf(stderr, "%s\n", missing->c_str());
        return 1;
    }
    return tavorel::gui::run_program(argv[0]);
}
