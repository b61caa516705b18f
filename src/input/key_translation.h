#pragma once

#include <QString>
#include <QStringList>
#include <Qt>
#include <optional>

namespace kestrove {

// What a local key sends to the host.
struct RemoteKey {
    enum Kind { Key, Type, Combo };
    Kind kind = Key;
    QString value;         // the key's name, the text typed, or the combo's name
    QStringList modifiers; // with Key only
};

// The logical key's label ("A", "Enter", "F4", "Numpad 1"); "" for no key.
// `baseCharacter`: what the physical key gives at its layout's base level, 0 if unknown.
QString keyLabel(int qtKey, Qt::KeyboardModifiers modifiers, char32_t baseCharacter = 0);

// A key pressed (or repeated) with its label, the text it produces and the modifiers held;
// nothing for a key that sends nothing.
std::optional<RemoteKey> translateKey(const QString &label, const std::optional<QString> &text,
    const QStringList &modifiers);

// The host's key name for a Windows virtual-key code.
std::optional<QString> vkToKey(int vk);

// A system key reported by the key hook ("winTap", "winCombo", "sysKey").
std::optional<RemoteKey> translateSysKey(const QString &kind, int vk, bool shift, bool ctrl, bool alt);

} // namespace kestrove
