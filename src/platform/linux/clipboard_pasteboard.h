#pragma once

#include "shell/desktop/pasteboard.h"

#include <QObject>

// STUB: replaced by the desktop-backend work.
// The CLIPBOARD selection as plain text, with a change count.
class ClipboardPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit ClipboardPasteboard(QObject* parent = nullptr);
    qint64 changeCount() const override;
    std::optional<QString> string() const override;
    void clearContents() override;
    void setString(const QString& text) override;

private:
    qint64 count = 0;
};
