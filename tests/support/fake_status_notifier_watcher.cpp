/*
 * Plays a panel's tray watcher over D-Bus and keeps what each registered item shows. A
 * registration enters through the adaptor and reaches registerItem, which lists a new item,
 * watches its bus name and starts an asynchronous read of its properties; a NewIcon signal starts
 * another read. Each read that succeeds becomes a Look, which is appended to the kept list,
 * printed and emitted, and the control adaptor hands that list out as JSON. Both adaptors are
 * children of the watcher and reach it by plain pointer. Other processes can call in only after
 * start() has succeeded.
 */
#include "fake_status_notifier_watcher.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>
#include <QtEndian>

namespace {

const QString serviceName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString objectPath = QStringLiteral("/StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// IconPixmap: a(iiay), each image ARGB32 in network byte order.
QList<QImage> pixmapsFrom(const QVariant& value) {
    // Stays empty when the property is absent or is no raw D-Bus argument, so an item with only an
    // icon name still gives a look.
    QList<QImage> images;
    if (!value.canConvert<QDBusArgument>())
        return images;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
        // The whole structure has been read by now, so skipping a bad image leaves the argument at
        // the next one. A 22 by 22 image must bring 22 * 22 * 4 = 1936 bytes, which also keeps the
        // word reads below inside the array.
        if (width <= 0 || height <= 0 || bytes.size() != qsizetype(width) * height * 4)
            continue;
        QImage image(width, height, QImage::Format_ARGB32);
        const auto* words = reinterpret_cast<const quint32*>(bytes.constData());
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            // Format_ARGB32 holds each pixel as a native 32-bit word, so the bytes FF 00 80 40
            // must become 0xFF008040 whatever the host's byte order.
            for (int x = 0; x < width; ++x)
                line[x] = qFromBigEndian(words[y * width + x]);
        }
        images << image;
    }
    argument.endArray();
    return images;
}

} // namespace

// org.kde.StatusNotifierWatcher, as panels implement it.
class FakeWatcherAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit FakeWatcherAdaptor(FakeStatusNotifierWatcher* w)
        : QDBusAbstractAdaptor(w), watcher(w) {
        // The object is exported with ExportAdaptors, so only an adaptor's signals reach the bus;
        // the watcher's own have to be relayed.
        connect(w, &FakeStatusNotifierWatcher::itemRegistered, this,
                &FakeWatcherAdaptor::StatusNotifierItemRegistered);
        connect(w, &FakeStatusNotifierWatcher::itemUnregistered, this,
                &FakeWatcherAdaptor::StatusNotifierItemUnregistered);
    }

    QStringList registeredStatusNotifierItems() const { return watcher->registeredItems(); }
    // A constant, since hosts are not tracked: RegisterStatusNotifierHost changes nothing.
    bool isStatusNotifierHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    // QtDBus fills in the trailing message itself, so it is no argument of the D-Bus method. It
    // gives the caller's unique bus name, needed when an item passes only a path.
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        watcher->registerItem(service, message.service());
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    FakeStatusNotifierWatcher* watcher;
};

// What the tests ask.
class FakeWatcherControlAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nuvrel.FakeStatusNotifierWatcher")
public:
    explicit FakeWatcherControlAdaptor(FakeStatusNotifierWatcher* w)
        : QDBusAbstractAdaptor(w), watcher(w) {}

public Q_SLOTS:
    QStringList Looks() { return watcher->looksJson(); }

private:
    FakeStatusNotifierWatcher* watcher;
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const QDBusConnection& b, QObject* parent)
    : QObject(parent), bus(b) {
    // Parenting is what makes these adaptors of this object, and they must exist before start()
    // registers it.
    new FakeWatcherAdaptor(this);
    new FakeWatcherControlAdaptor(this);
    owners = new QDBusServiceWatcher(this);
    owners->setConnection(bus);
    owners->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(owners, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& gone) {
        // Several items may share the lost name. Going backwards keeps removeAt from shifting
        // entries not yet visited, and the id is copied first because the signal needs it after
        // the removal.
        for (qsizetype i = items.size() - 1; i >= 0; --i) {
            if (items[i].service == gone) {
                const QString id = items[i].id();
                items.removeAt(i);
                Q_EMIT itemUnregistered(id);
            }
        }
        owners->removeWatchedService(gone);
    });
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    // An instance whose start() failed must not release a path that another object on the same
    // connection may hold.
    if (registered) {
        bus.unregisterService(serviceName);
        bus.unregisterObject(objectPath);
    }
}

bool FakeStatusNotifierWatcher::start() {
    if (!bus.isConnected())
        return false;
    // The object comes before the name, since a client may call as soon as it sees the name
    // appear. If the name is refused, the path is given back.
    if (!bus.registerObject(objectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    if (!bus.registerService(serviceName)) {
        bus.unregisterObject(objectPath);
        return false;
    }
    registered = true;
    return true;
}

QStringList FakeStatusNotifierWatcher::registeredItems() const {
    QStringList ids;
    for (const Item& item : items)
        ids << item.id();
    return ids;
}

void FakeStatusNotifierWatcher::registerItem(const QString& serviceOrPath, const QString& sender) {
    // An item names either its bus name (the path is then the usual one) or
    // its object path on the caller's connection.
    Item item;
    // From the caller ":1.42", "/Tray" gives the id ":1.42/Tray", while "org.example.App" gives
    // "org.example.App/StatusNotifierItem".
    if (serviceOrPath.startsWith(QLatin1Char('/'))) {
        item.service = sender;
        item.path = serviceOrPath;
    } else {
        item.service = serviceOrPath;
        item.path = QStringLiteral("/StatusNotifierItem");
    }
    bool known = false;
    for (const Item& i : std::as_const(items))
        known = known || i.id() == item.id();
    // An item that registers again is neither listed nor announced twice, but its icon is still
    // read again below.
    if (!known) {
        items << item;
        owners->addWatchedService(item.service);
        bus.connect(item.service, item.path, itemInterface, QStringLiteral("NewIcon"), this,
                    SLOT(iconChanged(QDBusMessage)));
        Q_EMIT itemRegistered(item.id());
    }
    fetch(item);
}

// Compares paths only: the signal carries its sender's unique name, while an item may be listed
// under a well-known one. Items of several services with the same path are thus all read again.
void FakeStatusNotifierWatcher::iconChanged(const QDBusMessage& signal) {
    for (const Item& item : std::as_const(items)) {
        if (item.path == signal.path())
            fetch(item);
    }
}

void FakeStatusNotifierWatcher::fetch(const Item& item) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    call << itemInterface;
    // Must not block: the item may itself be waiting for its registration call to return before it
    // can answer. The limit is 20 seconds.
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call, 20000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, id = item.id()](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QVariantMap> reply = *w;
                if (reply.isError()) {
                    QTextStream(stderr) << "fake-status-notifier-watcher: " << id << ": "
                                        << reply.error().message() << Qt::endl;
                    return;
                }
                const QVariantMap properties = reply.value();
                Look look;
                look.item = id;
                look.iconName = properties.value(QStringLiteral("IconName")).toString();
                look.pixmaps = pixmapsFrom(properties.value(QStringLiteral("IconPixmap")));
                // Stored before looked is emitted, so a listener already finds it in looks().
                seen << look;
                QTextStream(stdout)
                    << QJsonDocument(toJson(look)).toJson(QJsonDocument::Compact) << Qt::endl;
                Q_EMIT looked(look);
            });
}

QJsonObject FakeStatusNotifierWatcher::toJson(const Look& look) {
    QJsonArray pixmaps;
    // Looks made by fetch hold no image of zero size, so a centre exists: 22 by 22 reads pixel
    // (11, 11), 1 by 1 reads (0, 0).
    for (const QImage& image : look.pixmaps) {
        // The centre pixel says which colour the icon was drawn in.
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        pixmaps.append(QJsonObject{{QStringLiteral("width"), image.width()},
                                   {QStringLiteral("height"), image.height()},
                                   {QStringLiteral("centre"), centre.name(QColor::HexArgb)}});
    }
    return QJsonObject{{QStringLiteral("item"), look.item},
                       {QStringLiteral("iconName"), look.iconName},
                       {QStringLiteral("pixmaps"), pixmaps}};
}

QStringList FakeStatusNotifierWatcher::looksJson() const {
    QStringList lines;
    for (const Look& look : seen)
        lines << QString::fromUtf8(QJsonDocument(toJson(look)).toJson(QJsonDocument::Compact));
    return lines;
}

#include "fake_status_notifier_watcher.moc"
