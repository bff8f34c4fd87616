// A stand-in for the desktop's notification service on a private session bus. It owns the name
// org.freedesktop.Notifications on its own connection, starts the command given to it, prints
// every Notify call it receives, and exits 0 once the command has ended and a call arrived
// (4: no call, 5: time limit, 3: name not obtained).
//   fake_notification_service COMMAND [ARGS...]
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    int received = 0;

public Q_SLOTS:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
        (void)replaces_id, (void)app_icon, (void)actions, (void)hints;
        std::printf("notify app_name=%s\nnotify summary=%s\nnotify body=%s\nnotify timeout=%d\n",
                    app_name.toUtf8().constData(), summary.toUtf8().constData(), body.toUtf8().constData(),
                    expire_timeout);
        std::fflush(stdout);
        ++received;
        return static_cast<uint>(received);
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        spec = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    FakeNotifications service;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "fake_notification_service: %s\n", bus.lastError().message().toUtf8().constData());
        return 3;
    }

    QTimer::singleShot(15000, &app, [] { QCoreApplication::exit(5); });
    QProcess command;
    command.setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(&command, &QProcess::finished, &app, [&](int code, QProcess::ExitStatus) {
        std::printf("command_exit=%d\n", code);
        std::fflush(stdout);
        // The call may still be on its way; give it a moment, then report.
        auto* poll = new QTimer(&app);
        QObject::connect(poll, &QTimer::timeout, &app, [&service, waited = 0]() mutable {
            waited += 50;
            if (service.received > 0)
                QCoreApplication::exit(0);
            else if (waited >= 3000)
                QCoreApplication::exit(4);
        });
        poll->start(50);
    });
    QStringList args;
    for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    command.start(QString::fromLocal8Bit(argv[1]), args);
    return app.exec();
}

#include "fake_notification_service.moc"
