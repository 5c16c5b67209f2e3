#include "platform/linux/qt_application_object.h"

#include <QApplication>

void QtApplicationObject::setApplicationIcon(const QIcon& icon) {
    QApplication::setWindowIcon(icon);
}
void QtApplicationObject::terminate() {
    QCoreApplication::quit();
}
