#include "platform/linux/clipboard_pasteboard.h"

ClipboardPasteboard::ClipboardPasteboard(QObject* parent) : QObject(parent) {}
qint64 ClipboardPasteboard::changeCount() const { return count; }
std::optional<QString> ClipboardPasteboard::string() const { return std::nullopt; }
void ClipboardPasteboard::clearContents() {}
void ClipboardPasteboard::setString(const QString&) {}
