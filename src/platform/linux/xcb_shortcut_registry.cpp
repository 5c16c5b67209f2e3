#include "platform/linux/xcb_shortcut_registry.h"

XcbShortcutRegistry::XcbShortcutRegistry(PreferencesStore& p, QObject* parent)
    : QObject(parent), preferences(p) {}
XcbShortcutRegistry::~XcbShortcutRegistry() = default;
void XcbShortcutRegistry::addKeyUpHandler(const QString& name, std::function<void()> h) {
    handlers[name].append(std::move(h));
}
std::optional<QKeySequence> XcbShortcutRegistry::shortcut(const QString& name) const {
    const QVariant v = preferences.value(QStringLiteral("shortcuts/") + name);
    if (!v.isValid() || v.toString().isEmpty())
        return std::nullopt;
    return QKeySequence::fromString(v.toString(), QKeySequence::PortableText);
}
void XcbShortcutRegistry::setShortcut(const QString& name, std::optional<QKeySequence> s) {
    if (s && !s->isEmpty())
        preferences.setValue(QStringLiteral("shortcuts/") + name,
                             s->toString(QKeySequence::PortableText));
    else
        preferences.remove(QStringLiteral("shortcuts/") + name);
}
void XcbShortcutRegistry::setSuspended(bool) {}
