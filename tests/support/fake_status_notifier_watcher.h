#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

class QDBusServiceWatcher;

// A stand-in for a panel's StatusNotifierWatcher with its host built in: owns
// org.kde.StatusNotifierWatcher on a bus, says a host is registered, and
// reads every registered item's icon as a host would, on registration and on
// each NewIcon.
//
// Each look it reads is kept, printed as one JSON line on standard output,
// and returned by the control method org.nuvrel.FakeStatusNotifierWatcher.Looks
// on the watcher's object path, so tests in other processes can read them.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
public:
    // What a host saw of an item at one moment.
    struct Look {
        QString item; // service and object path, "service/path"
        QString iconName;
        QList<QImage> pixmaps; // IconPixmap, as sent
    };

    explicit FakeStatusNotifierWatcher(const QDBusConnection& bus, QObject* parent = nullptr);
    ~FakeStatusNotifierWatcher() override;

    // Registers the object and takes the name; false when someone else has it.
    bool start();

    QStringList registeredItems() const;
    QList<Look> looks() const { return seen; }
    static QJsonObject toJson(const Look& look);

    // Called by the adaptor.
    void registerItem(const QString& serviceOrPath, const QString& sender);
    QStringList looksJson() const;

Q_SIGNALS:
    void itemRegistered(const QString& item);
    void itemUnregistered(const QString& item);
    void looked(const FakeStatusNotifierWatcher::Look& look);

private Q_SLOTS:
    void iconChanged(const QDBusMessage& signal);

private:
    struct Item {
        QString service;
        QString path;
        QString id() const { return service + path; }
    };
    void fetch(const Item& item);

    QDBusConnection bus;
    QDBusServiceWatcher* owners = nullptr;
    QList<Item> items;
    QList<Look> seen;
    bool registered = false;
};
