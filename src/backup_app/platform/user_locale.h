#pragma once

namespace tavorel::platform {

// Takes the user's language from the environment, so that the C library's own texts (the reasons
// behind a failed open or read) come in the user's language where its translations are installed.
// Numbers keep the C locale's decimal point: config.json, history.jsonl and every number the
// program formats itself must read the same in every language. Call again after anything that
// resets the locale (QApplication does).
void use_user_locale() noexcept;

}  // namespace tavorel::platform
