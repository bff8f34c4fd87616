#include "backup_app/platform/user_locale.h"

#include <clocale>

namespace tavorel::platform {

void use_user_locale() noexcept {
#ifndef _WIN32
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
#endif
    // The Windows C runtime has no translated texts of its own (the system's messages come from
    // FormatMessage in the user's language already), and its locale would change how it converts
    // text, so it is left as it starts.
}

}  // namespace tavorel::platform
