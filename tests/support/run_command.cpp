#include "support/run_command.h"

#include <cstdlib>

namespace tavorel::test {

std::string cli_path() {
    const char* p = std::getenv("TAVOREL_CLI");
    if (p && *p) return p;
    return TAVOREL_CLI_DEFAULT;
}

}  // namespace tavorel::test
