// A window to replace text in: a line or a multi-line field holding the text
// given, selected, with the keyboard focus. Each change of the text is
// printed as "TEXT " and the text in a JSON array, so a test reads what a
// user would see.
//
// Usage: replace_target line|text|nopaste TEXT [--no-select]
//   nopaste: a line field that copies but ignores every paste.

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

void report(const QString& text) {
    const QByteArray line =
        "TEXT " + QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact) + "\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

class NoPaste : public QLineEdit {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Paste))
            return;
        QLineEdit::keyPressEvent(event);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const QString kind = args[1];
    const QString text = args[2];
    const bool select = !args.contains(QStringLiteral("--no-select"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("replace target"));
    auto* layout = new QVBoxLayout(&window);
    QWidget* field = nullptr;
    if (kind == QLatin1String("text")) {
        auto* edit = new QTextEdit(&window);
        edit->setPlainText(text);
        if (select)
            edit->selectAll();
        QObject::connect(edit, &QTextEdit::textChanged, [edit] { report(edit->toPlainText()); });
        field = edit;
    } else {
        auto* edit = kind == QLatin1String("nopaste") ? new NoPaste : new QLineEdit;
        edit->setParent(&window);
        edit->setText(text);
        if (select)
            edit->selectAll();
        else
            edit->deselect();
        QObject::connect(edit, &QLineEdit::textChanged, [](const QString& t) { report(t); });
        field = edit;
    }
    layout->addWidget(field);
    window.resize(400, 200);
    window.show();
    window.activateWindow();
    field->setFocus();
    // Ready once the window has the keyboard.
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (!window.isActiveWindow() || !field->hasFocus()) {
            window.activateWindow();
            return;
        }
        ready.stop();
        std::printf("READY\n");
        std::fflush(stdout);
    });
    ready.start(20);
    return app.exec();
}
