#include "platform/linux/qt_application_object.h"

#include <QApplication>

void QtApplicationObject::setApplicationIcon(const QIcon& icon) {
    QApplication::setWindowIcon(icon);
}
void QtApplicationObject::terminate() {
    ending = true;
    // Not quit(): QGuiApplication first asks every window to close, and the
    // settings window refuses while its key could not be saved, which would
    // answer the quit and keep running. What the windows hold back has been
    // stored (or reported) by the delegate before this.
    QCoreApplication::exit(0);
}
