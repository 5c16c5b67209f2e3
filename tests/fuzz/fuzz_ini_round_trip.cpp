// A value typed by hand into the settings file (one line, "key=" and then
// anything): what QSettings reads is what it writes back and reads again,
// so a save of other settings never changes a value the user typed.

#include "fuzz_support.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

namespace {

QByteArray serialised(const QVariant& value) {
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << value;
    return out;
}

// A new name each time: QSettings keeps parsed files by path.
QString freshPath(const QTemporaryDir& dir) {
    static quint64 counter = 0;
    return dir.filePath(QStringLiteral("f%1.conf").arg(++counter));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    // In memory where the system has it: QSettings syncs every file it saves.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/nuvrel-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/nuvrel-fuzz-XXXXXX"));
    if (!dir.isValid())
        fuzz::broken("a temporary folder");

    QByteArray typed = fuzz::bytes(data, size);
    // One line, as typed into an editor.
    const qsizetype end = typed.indexOf('\n');
    if (end >= 0)
        typed.truncate(end);
    typed.replace('\r', QByteArray());

    const QString handTyped = freshPath(dir);
    {
        QFile file(handTyped);
        if (!file.open(QIODevice::WriteOnly))
            fuzz::broken("writing the typed file");
        file.write("[General]\ncustomModel=" + typed + "\n");
    }
    QVariant first;
    {
        QSettings settings(handTyped, QSettings::IniFormat);
        first = settings.value(QStringLiteral("customModel"));
    }
    QFile::remove(handTyped);
    if (!first.isValid())
        return 0;

    const QString rewritten = freshPath(dir);
    {
        QSettings settings(rewritten, QSettings::IniFormat);
        settings.setValue(QStringLiteral("customModel"), first);
        settings.sync();
        fuzz::check(settings.status() == QSettings::NoError, "the value is written");
    }
    QVariant second;
    {
        QSettings settings(rewritten, QSettings::IniFormat);
        second = settings.value(QStringLiteral("customModel"));
    }
    QFile::remove(rewritten);
    fuzz::check(serialised(first) == serialised(second), "the value reads back as read",
                QString::fromUtf8(typed));
    return 0;
}
