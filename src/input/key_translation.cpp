/*
 * Turns local key input into what the host is sent, by two routes that both end in a RemoteKey.
 * Ordinary key events get a label from keyLabel, which translateKey weighs against the typed text
 * and modifiers; reports of the key hook go through translateSysKey, which uses vkToKey for names.
 * The functions keep no state, and an empty optional means that nothing is sent.
 */
#include "input/key_translation.h"

#include <QKeySequence>
#include <utility>

namespace kestrove {

namespace {

// The label must be spelled exactly as keyLabel returns it, while the name is what goes to the
// host: "Arrow Up" becomes "ArrowUp".
struct NamedKey {
    const char *label;
    const char *name;
};

// Labels that go as named keys.
constexpr NamedKey namedKeyLabels[] = {
    {"Enter", "Enter"},         {"Backspace", "Backspace"},     {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Delete", "Delete"},           {"Arrow Up", "ArrowUp"},
    {"Arrow Down", "ArrowDown"}, {"Arrow Left", "ArrowLeft"},  {"Arrow Right", "ArrowRight"},
    {"Home", "Home"},           {"End", "End"},                 {"Page Up", "PageUp"},
    {"Page Down", "PageDown"},
};

// Super chords sent as a named combo instead of a key with "meta". The codes are those of E, D, L
// and R, as vkToKey counts letters.
constexpr std::pair<int, const char *> winComboNames[] = {{69, "wine"}, {68, "wind"}, {76, "winl"}, {82, "winr"}};

// Function keys and punctuation are not listed, so a Super chord with one of them sends nothing.
constexpr std::pair<int, const char *> virtualKeyNames[] = {
    {13, "Enter"}, {8, "Backspace"}, {9, "Tab"},       {27, "Escape"},     {46, "Delete"},
    {38, "ArrowUp"}, {40, "ArrowDown"}, {37, "ArrowLeft"}, {39, "ArrowRight"}, {36, "Home"},
    {35, "End"},   {33, "PageUp"},  {34, "PageDown"},
};

// C0 and C1 control characters and DEL: every other single code unit is typed.
bool isControlCode(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

} // namespace

QString keyLabel(int qtKey, Qt::KeyboardModifiers modifiers, char32_t baseCharacter)
{
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("Enter");
    case Qt::Key_Backspace: return QStringLiteral("Backspace");
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return QStringLiteral("Tab");
    case Qt::Key_Escape: return QStringLiteral("Escape");
    case Qt::Key_Delete: return QStringLiteral("Delete");
    case Qt::Key_Up: return QStringLiteral("Arrow Up");
    case Qt::Key_Down: return QStringLiteral("Arrow Down");
    case Qt::Key_Left: return QStringLiteral("Arrow Left");
    case Qt::Key_Right: return QStringLiteral("Arrow Right");
    case Qt::Key_Home: return QStringLiteral("Home");
    case Qt::Key_End: return QStringLiteral("End");
    case Qt::Key_PageUp: return QStringLiteral("Page Up");
    case Qt::Key_PageDown: return QStringLiteral("Page Down");
    case Qt::Key_Shift: return QStringLiteral("Shift");
    case Qt::Key_Control: return QStringLiteral("Control");
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return QStringLiteral("Alt");
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return QStringLiteral("Meta");
    case Qt::Key_unknown:
    case 0: return {};
    default: break;
    }
    // In this range the Qt key code is the character's own UTF-16 unit.
    if (qtKey >= Qt::Key_Space && qtKey <= 0xffff && !isControlCode(char32_t(qtKey))) {
        // Tested before the base character, so that the keypad's 1 is labelled "Numpad 1" and not
        // like the 1 of the digit row. Being longer than one character, such a label is sent only
        // through its text.
        if (modifiers & Qt::KeypadModifier)
            return QStringLiteral("Numpad ") + QString(QChar(char16_t(qtKey))).toUpper();
        // The key's own character, not the one Shift or AltGr made of it (Shift+1 is still "1").
        if (baseCharacter && !isControlCode(baseCharacter))
            return QString::fromUcs4(&baseCharacter, 1).toUpper();
        // With the base character unknown, the shifted symbol remains: Shift+1 may then be
        // labelled "!".
        return QString(QChar(char16_t(qtKey))).toUpper();
    }
    if (qtKey > 0xffff && qtKey < 0x01000000) {
        const char32_t c = char32_t(qtKey);
        return QString::fromUcs4(&c, 1).toUpper(); // two UTF-16 units: judged as a longer label
    }
    // A name of one character is not passed on, since translateKey would take it for a character
    // key. F4 keeps its name "F4".
    const QString name = QKeySequence(qtKey).toString(QKeySequence::PortableText);
    return name.size() > 1 ? name : QStringLiteral("Unidentified");
}

std::optional<RemoteKey> translateKey(const QString &label, const std::optional<QString> &text,
    const QStringList &modifiers)
{
    // Named keys come first, so they keep their modifiers and are sent as keys whatever text they
    // produce.
    for (const auto &named : namedKeyLabels) {
        if (label == QLatin1String(named.label))
            return RemoteKey{RemoteKey::Key, QLatin1String(named.name), modifiers};
    }
    // Typed text already has Shift worked into it, so no modifiers go along: Shift+A types "A".
    // With Ctrl or Alt the key is a shortcut and must stay a key. A character of two UTF-16 units
    // fails the size test.
    if (text && text->size() == 1 && !isControlCode(text->at(0).unicode()) && !modifiers.contains(QStringLiteral("ctrl"))
        && !modifiers.contains(QStringLiteral("alt")))
        return RemoteKey{RemoteKey::Type, *text, {}};
    // Ctrl+C arrives here with label "C" and goes out as key "c" with "ctrl", in the same lower
    // case that vkToKey gives.
    if (label.size() == 1)
        return RemoteKey{RemoteKey::Key, label.toLower(), modifiers};
    return std::nullopt;
}

std::optional<QString> vkToKey(int vk)
{
    if (vk == 32)
        return QStringLiteral("Space");
    // Letters are counted from 65: 67 gives 'a' + 2, which is "c".
    if (vk >= 65 && vk <= 90)
        return QString(QChar(u'a' + (vk - 65)));
    if (vk >= 48 && vk <= 57)
        return QString(QChar(u'0' + (vk - 48)));
    for (const auto &[code, name] : virtualKeyNames)
        if (code == vk)
            return QLatin1String(name);
    return std::nullopt;
}

std::optional<RemoteKey> translateSysKey(const QString &kind, int vk, bool shift, bool ctrl, bool alt)
{
    // Left and right Super give the same combo; the code is not looked at.
    if (kind == u"winTap")
        return RemoteKey{RemoteKey::Combo, QStringLiteral("winpress"), {}};
    if (kind == u"winCombo") {
        for (const auto &[code, name] : winComboNames) {
            if (code == vk)
                return RemoteKey{RemoteKey::Combo, QLatin1String(name), {}};
        }
        // A key without a name, such as 0xBA for the semicolon, drops the whole chord.
        const auto key = vkToKey(vk);
        if (!key)
            return std::nullopt;
        // Super is implied by the kind, so "meta" is added here. Super+Shift+Left, code 37,
        // becomes "ArrowLeft" with "meta" and "shift".
        QStringList modifiers{QStringLiteral("meta")};
        if (shift)
            modifiers << QStringLiteral("shift");
        if (ctrl)
            modifiers << QStringLiteral("ctrl");
        if (alt)
            modifiers << QStringLiteral("alt");
        return RemoteKey{RemoteKey::Key, *key, modifiers};
    }
    if (kind == u"sysKey") {
        if (vk == 9)
            return RemoteKey{RemoteKey::Combo, QStringLiteral("alttab"), {}};
        // Unlike Tab, Escape is reported with Alt, Control or both, so the modifiers have to go
        // along to tell the chords apart.
        if (vk == 27) {
            QStringList modifiers;
            if (alt)
                modifiers << QStringLiteral("alt");
            if (ctrl)
                modifiers << QStringLiteral("ctrl");
            return RemoteKey{RemoteKey::Key, QStringLiteral("Escape"), modifiers};
        }
    }
    // Reached by an unknown kind, including the empty one of a report that named none, and by
    // "sysKey" with any other code.
    return std::nullopt;
}

} // namespace kestrove
