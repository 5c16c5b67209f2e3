#pragma once

// Helpers shared by the keyring tests: secret-tool, and a search of the
// whole temporary HOME for a secret.

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStringList>

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolResult secretTool(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess p;
    p.start(QStringLiteral("secret-tool"), arguments);
    if (!p.waitForStarted(10000))
        return {};
    if (!input.isNull())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

inline const QStringList& itemAttributes() {
    static const QStringList a{QStringLiteral("service"), QStringLiteral("nuvrel"),
                               QStringLiteral("account"), QStringLiteral("apiKey")};
    return a;
}

// Every regular file under the test desktop's temporary folder (its HOME,
// XDG dirs and runtime dir) that holds `needle`.
inline QStringList filesContaining(const QByteArray& needle) {
    QStringList hits;
    const QString root = qEnvironmentVariable("NUVREL_TEST_TMP");
    if (root.isEmpty())
        return {QStringLiteral("<NUVREL_TEST_TMP not set: not under scripts/test-desktop.sh>")};
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isFile())
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits << path;
    }
    return hits;
}
