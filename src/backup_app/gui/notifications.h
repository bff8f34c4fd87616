#pragma once

#include <QString>

namespace tavorel::gui {

inline constexpr const char* NOTIFICATION_APP_NAME = "Tavorel";

// Shows a desktop notification under the identity "Tavorel": on Linux through
// org.freedesktop.Notifications on the session bus, on Windows as the tray icon's message.
// Never waits for an answer and never fails: a missing bus or service is simply no notification.
void show_desktop_notification(const QString& title, const QString& text);

}  // namespace tavorel::gui
