#include "backup_app/gui/notifications.h"

#ifdef _WIN32
#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#endif

namespace tavorel::gui {

#ifdef _WIN32

void show_desktop_notification(const QString& title, const QString& text) {
    try {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        // One icon for the life of the program; Windows shows its balloon as a toast.
        static QSystemTrayIcon* tray = [] {
            auto* icon = new QSystemTrayIcon(qApp->style()->standardIcon(QStyle::SP_DriveHDIcon), qApp);
            icon->setToolTip(NOTIFICATION_APP_NAME);
            icon->show();
            return icon;
        }();
        tray->showMessage(title, text, QSystemTrayIcon::Information);
    } catch (...) {
    }
}

#else

void show_desktop_notification(const QString& title, const QString& text) {
    try {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify");
        call << QString(NOTIFICATION_APP_NAME) << 0u << QString() << title << text << QStringList() << QVariantMap()
             << -1;
        // Sent without waiting for the reply: a slow or absent service must not hold the window.
        bus.send(call);
    } catch (...) {
    }
}

#endif

}  // namespace tavorel::gui
