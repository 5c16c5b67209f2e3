#include <QCoreApplication>
#include <QTextStream>

// STUB: owned by the startup work.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--version"))) {
        QTextStream(stdout) << "nuvrel " << NUVREL_VERSION << Qt::endl;
        return 0;
    }
    return 0;
}
