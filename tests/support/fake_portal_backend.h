#pragma once

// What the fake portal backends share: their command line, the record of the
// frontend's calls that a test reads back, and serving the backend with its
// control object on the session bus.

#include <QDBusConnection>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

namespace fake_portal {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// The word after `option` on the command line, or an empty string.
inline QString optionValue(const QStringList& arguments, const QString& option) {
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option)
            return arguments[i + 1];
    }
    return {};
}

// One call as a JSON line appended to `recordPath`, opened anew each time so
// that a test reading the file sees every call the backend has answered.
inline void appendRecord(const QString& recordPath, const QString& method, QJsonObject fields) {
    fields.insert(QStringLiteral("method"), method);
    QFile file(recordPath);
    if (file.open(QIODevice::Append)) {
        file.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
        file.close();
    }
}

// The backend at the portal's path and the test's control object at
// /control, both under `name`; false when the bus refused any of them.
inline bool serve(QDBusConnection& bus, const QString& name, QObject* backend, QObject* control) {
    return bus.registerObject(portalPath, backend,
                              QDBusConnection::ExportAllSlots |
                                  QDBusConnection::ExportAllProperties) &&
           bus.registerObject(QStringLiteral("/control"), control,
                              QDBusConnection::ExportAllSlots) &&
           bus.registerService(name);
}

} // namespace fake_portal
