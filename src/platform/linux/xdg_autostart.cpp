/*
 * Turns start at login on and off by writing or removing one desktop entry, and reads that entry
 * back to tell whether it is in force. No state is cached: the object holds three paths, and both
 * the query and the change go to the disk each time. Enabling reads the template, points its Exec
 * lines at the executable and replaces the entry in one step. The helpers at the top handle the
 * entry's line syntax and quoting for both directions.
 */
#include "platform/linux/xdg_autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace {

const QString desktopFileName = QStringLiteral("nuvrel.desktop");
// The ":/" prefix names a Qt resource, which QFile opens like a file on disk, so write() needs no
// separate case for it.
const QString builtInTemplate = QStringLiteral(":/applications/nuvrel.desktop");

// Characters that make the desktop entry specification require quoting.
bool needsQuoting(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (const QChar c : argument)
        if (reserved.contains(c))
            return true;
    // An empty argument has to appear as "" or it would vanish from the command line.
    return argument.isEmpty();
}

// Inside quotes four characters take a backslash, and the file format's own
// string escaping doubles every backslash once more.
QString quoted(const QString& argument) {
    QString out = QStringLiteral("\"");
    for (const QChar c : argument) {
        // A dollar sign is written as \\$: reading the string value halves the backslashes to \$,
        // and unquoting then leaves $. A backslash needs four for the same two passes.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
            out += QStringLiteral("\\\\") + c;
        else if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\\\\\");
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

struct Line {
    QString key;
    QString value;
};

// A "key=value" line of a desktop entry; blanks around both parts are not
// part of them.
std::optional<Line> keyValue(const QString& line) {
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    // Covers both a missing "=" (-1) and an empty key (0). The split is at the first "=", so a
    // value may contain more of them.
    if (equals <= 0 || line.startsWith(QLatin1Char('#')))
        return std::nullopt;
    return Line{line.left(equals).trimmed(), line.mid(equals + 1).trimmed()};
}

} // namespace

// Needs a live QCoreApplication, since both the template and the executable come from
// applicationFilePath().
XdgAutostart::XdgAutostart()
    : XdgAutostart(defaultEntryPath(), defaultTemplatePath(QCoreApplication::applicationFilePath()),
                   QCoreApplication::applicationFilePath()) {}

XdgAutostart::XdgAutostart(const QString& entryPath, const QString& templatePath,
                           const QString& executablePath)
    : entry(entryPath), templateFile(templatePath), executable(executablePath) {}

QString XdgAutostart::defaultEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + desktopFileName;
}

QString XdgAutostart::defaultTemplatePath(const QString& executablePath) {
    // /usr/bin/nuvrel belongs to /usr/share/applications/nuvrel.desktop, and
    // /usr/local/bin/nuvrel to /usr/local/share/...; a build tree has none.
    const QString installed =
        QDir::cleanPath(QFileInfo(executablePath).absolutePath() +
                        QStringLiteral("/../share/applications/") + desktopFileName);
    return QFileInfo(installed).isFile() ? installed : builtInTemplate;
}

bool XdgAutostart::isEnabled() const {
    QFile file(entry);
    if (!QFileInfo(entry).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Keys count only under [Desktop Entry]; the same key in an action's group says nothing about
    // autostart.
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const auto pair = keyValue(line);
        if (!inMainGroup || !pair)
            continue;
        if (pair->key == QLatin1String("Hidden") && pair->value == QLatin1String("true"))
            return false;
        if (pair->key == QLatin1String("X-GNOME-Autostart-enabled") &&
            pair->value == QLatin1String("false"))
            return false;
    }
    // An entry with neither switch is enabled: being in the folder is enough.
    return true;
}

LoginItem::Result XdgAutostart::setEnabled(bool enabled) {
    if (enabled)
        return write();
    QFile file(entry);
    // exists() follows links and is false for a dangling one, so the link is tested separately and
    // still gets removed. With nothing there, turning it off succeeds.
    if (!file.exists() && !QFileInfo(entry).isSymLink())
        return {true, {}};
    if (!file.remove())
        return {false, QStringLiteral("Cannot remove %1: %2").arg(entry, file.errorString())};
    return {true, {}};
}

LoginItem::Result XdgAutostart::write() {
    // A line break in the path would end the Exec line early and turn the rest into lines of its
    // own. This runs before the disk is touched.
    for (const QChar c : executable)
        if (c.category() == QChar::Other_Control)
            return {false, QStringLiteral("The program's path %1 cannot be written into a "
                                          "desktop entry.")
                               .arg(executable)};

    QFile source(templateFile);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Text))
        return {false, QStringLiteral("Cannot read the desktop file %1: %2")
                           .arg(templateFile, source.errorString())};
    const QString text = withExecutable(QString::fromUtf8(source.readAll()), executable);

    const QString folder = QFileInfo(entry).absolutePath();
    if (!QDir().mkpath(folder))
        return {false, QStringLiteral("Cannot create the folder %1.").arg(folder)};
    QSaveFile target(entry);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Text))
        return {false, QStringLiteral("Cannot write %1: %2").arg(entry, target.errorString())};
    // The result needs no check here: QSaveFile remembers a failed write and commit() then returns
    // false, leaving the previous entry in place.
    target.write(text.toUtf8());
    if (!target.commit())
        return {false, QStringLiteral("Cannot write %1: %2").arg(entry, target.errorString())};
    return {true, {}};
}

QString XdgAutostart::execValue(const QString& program, const QString& arguments) {
    QString value = needsQuoting(program) ? quoted(program) : program;
    // A lone % starts a field code in Exec. Doubling comes before the arguments are appended, so
    // "/opt/50% off/nuvrel" with %U gives "/opt/50%% off/nuvrel" %U, quotes included.
    value.replace(QLatin1Char('%'), QStringLiteral("%%"));
    if (!arguments.isEmpty())
        value += QLatin1Char(' ') + arguments;
    return value;
}

QString XdgAutostart::withExecutable(const QString& text, const QString& executablePath) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const auto pair = keyValue(line);
        // Groups are not tracked, so the Exec lines of desktop actions are redirected too.
        if (!pair || pair->key != QLatin1String("Exec"))
            continue;
        const qsizetype space = pair->value.indexOf(QLatin1Char(' '));
        const QString program = space < 0 ? pair->value : pair->value.left(space);
        // Compares the last path component, so both "nuvrel" and "/usr/bin/nuvrel" match, while a
        // line that starts another program stays as it is.
        if (QFileInfo(program).fileName() != QLatin1String("nuvrel"))
            continue;
        const QString arguments = space < 0 ? QString() : pair->value.mid(space + 1);
        line = QStringLiteral("Exec=") + execValue(executablePath, arguments);
    }
    return lines.join(QLatin1Char('\n'));
}
