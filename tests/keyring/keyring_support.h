#pragma once

// Helpers shared by the keyring tests: secret-tool, and a search of the
// whole temporary HOME for a secret.

#include "fakes/desktop_support.h"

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
    const desktop_support::Finished f =
        desktop_support::run(QStringLiteral("secret-tool"), arguments, input, 60000);
    return {f.ok ? f.exitCode : -1, f.out, f.err};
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
