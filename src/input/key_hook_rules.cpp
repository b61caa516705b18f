/*
 * Decides which key events are kept from the application while capture is held, and links those
 * rules to the key hook channel. press and release share the state of the Super key and the set of
 * taken key codes: what press takes, release must hide as well. Reports name keys by virtual-key
 * code, got from the keysym; sendSystemKey has the shape of a Report and puts one on the channel.
 */
#include "input/key_hook_rules.h"

#include "input/method_channel.h"
#include "input/native_key_hook.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace kestrove {

namespace {

bool isSuper(quint32 ks) { return ks == XKB_KEY_Super_L || ks == XKB_KEY_Super_R; }

// The range from Shift_L to Hyper_R also holds the Super keys, so press tests isSuper first. The
// keysyms listed one by one lie outside it.
bool isModifier(quint32 ks)
{
    return (ks >= XKB_KEY_Shift_L && ks <= XKB_KEY_Hyper_R) || ks == XKB_KEY_ISO_Level3_Shift
        || ks == XKB_KEY_ISO_Level5_Shift || ks == XKB_KEY_Mode_switch || ks == XKB_KEY_Num_Lock;
}

} // namespace

int vkForKeysym(quint32 ks)
{
    // Both cases of a letter give the upper-case code: q is 16 past a, so 'A' + 16 gives 0x51.
    if (ks >= XKB_KEY_a && ks <= XKB_KEY_z)
        return int('A' + (ks - XKB_KEY_a));
    if (ks >= XKB_KEY_A && ks <= XKB_KEY_Z)
        return int(ks);
    if (ks >= XKB_KEY_0 && ks <= XKB_KEY_9)
        return int(ks);
    // Counted from F1: F5 gives 0x70 + 4 = 0x74.
    if (ks >= XKB_KEY_F1 && ks <= XKB_KEY_F24)
        return 0x70 + int(ks - XKB_KEY_F1);
    if (ks >= XKB_KEY_KP_0 && ks <= XKB_KEY_KP_9)
        return 0x60 + int(ks - XKB_KEY_KP_0);
    switch (ks) {
    case XKB_KEY_space: return 0x20;
    case XKB_KEY_Return: case XKB_KEY_KP_Enter: return 0x0D;
    case XKB_KEY_BackSpace: return 0x08;
    case XKB_KEY_Tab: case XKB_KEY_ISO_Left_Tab: return 0x09;
    case XKB_KEY_Escape: return 0x1B;
    case XKB_KEY_Delete: case XKB_KEY_KP_Delete: return 0x2E;
    case XKB_KEY_Insert: case XKB_KEY_KP_Insert: return 0x2D;
    case XKB_KEY_Left: case XKB_KEY_KP_Left: return 0x25;
    case XKB_KEY_Up: case XKB_KEY_KP_Up: return 0x26;
    case XKB_KEY_Right: case XKB_KEY_KP_Right: return 0x27;
    case XKB_KEY_Down: case XKB_KEY_KP_Down: return 0x28;
    case XKB_KEY_Home: case XKB_KEY_KP_Home: return 0x24;
    case XKB_KEY_End: case XKB_KEY_KP_End: return 0x23;
    case XKB_KEY_Prior: case XKB_KEY_KP_Prior: return 0x21;
    case XKB_KEY_Next: case XKB_KEY_KP_Next: return 0x22;
    case XKB_KEY_Pause: return 0x13;
    case XKB_KEY_Print: return 0x2C;
    case XKB_KEY_Menu: return 0x5D;
    case XKB_KEY_KP_Multiply: return 0x6A;
    case XKB_KEY_KP_Add: return 0x6B;
    case XKB_KEY_KP_Subtract: return 0x6D;
    case XKB_KEY_KP_Decimal: return 0x6E;
    case XKB_KEY_KP_Divide: return 0x6F;
    case XKB_KEY_semicolon: return 0xBA;
    case XKB_KEY_equal: return 0xBB;
    case XKB_KEY_comma: return 0xBC;
    case XKB_KEY_minus: return 0xBD;
    case XKB_KEY_period: return 0xBE;
    case XKB_KEY_slash: return 0xBF;
    case XKB_KEY_grave: return 0xC0;
    case XKB_KEY_bracketleft: return 0xDB;
    case XKB_KEY_backslash: return 0xDC;
    case XKB_KEY_bracketright: return 0xDD;
    case XKB_KEY_apostrophe: return 0xDE;
    default: return 0;
    }
}

bool SystemKeyRules::press(quint32 code, quint32 ks, const Mods &mods, bool autoRepeat)
{
    if (isSuper(ks)) {
        // Only the first press starts a new hold. A repeat must not clear m_superUsed, or Super+E
        // would end in a tap as well.
        if (!m_superDown) {
            m_superDown = true;
            m_superUsed = false;
        }
        return true;
    }
    if (m_taken.contains(code))
        return true; // a repeat of a key already reported
    // A key already down before Super keeps repeating; it was never taken, so it stays with the
    // application and does not turn into a chord.
    if (autoRepeat)
        return false;
    if (m_superDown || mods.super) {
        // Set before the modifier test, so that Super with only Shift struck is not reported as a
        // tap either.
        m_superUsed = true;
        // Modifiers held with Super belong to the chord: the application keeps seeing them.
        if (isModifier(ks))
            return false;
        // Taken even if the key has no virtual-key code: it is then swallowed without a report,
        // and so is its release.
        m_taken.insert(code);
        if (const int vk = vkForKeysym(ks))
            m_report(QStringLiteral("winCombo"), vk, mods);
        return true;
    }
    if (((ks == XKB_KEY_Tab || ks == XKB_KEY_ISO_Left_Tab) && mods.alt) || (ks == XKB_KEY_Escape && (mods.alt || mods.ctrl))) {
        m_taken.insert(code);
        m_report(QStringLiteral("sysKey"), vkForKeysym(ks), mods);
        return true;
    }
    return false;
}

bool SystemKeyRules::release(quint32 code, quint32 ks, const Mods &mods, bool autoRepeat)
{
    if (isSuper(ks)) {
        // A repeat's release does not end the hold, so it must not report a tap or clear
        // m_superDown.
        if (autoRepeat)
            return true;
        // Super_L pressed and released alone gives winTap with 0x5B. If its press was not seen,
        // the release is swallowed without a report.
        if (m_superDown && !m_superUsed)
            m_report(QStringLiteral("winTap"), ks == XKB_KEY_Super_L ? 0x5B : 0x5C, mods);
        m_superDown = false;
        return true;
    }
    if (autoRepeat)
        return m_taken.contains(code);
    // Judged by code alone, so the release stays hidden even when Super or Alt was let go first.
    // Removing the code lets the next press be judged anew.
    return m_taken.remove(code);
}

// A key still held at this point loses its mark, so its later release goes to the application.
void SystemKeyRules::reset()
{
    m_superDown = false;
    m_superUsed = false;
    m_taken.clear();
}

// The map's keys and types must match what readSysKey accepts. mods.super is not sent; the "win"
// kinds already imply it.
void sendSystemKey(const QString &kind, int vk, const SystemKeyRules::Mods &mods)
{
    QVariantMap map;
    map.insert(QStringLiteral("kind"), kind);
    map.insert(QStringLiteral("vk"), vk);
    map.insert(QStringLiteral("shift"), mods.shift);
    map.insert(QStringLiteral("ctrl"), mods.ctrl);
    map.insert(QStringLiteral("alt"), mods.alt);
    MethodChannel(keyHookChannelName, ChannelSide::Native).send(QStringLiteral("sysKey"), map);
}

void serveKeyHookCalls(std::function<void(bool)> setCapture)
{
    MethodChannel(keyHookChannelName, ChannelSide::Native)
        .setMethodCallHandler([setCapture = std::move(setCapture)](const QString &method, const QVariant &argument) {
            if (method != QLatin1String("setCapture"))
                return MethodResult::error(methodError::notImplemented,
                                           QStringLiteral("the key hook has no method %1").arg(method));
            if (argument.typeId() != QMetaType::Bool)
                return MethodResult::error(QStringLiteral("invalid-argument"), QStringLiteral("setCapture expects a boolean"));
            // The callback returns nothing, so success means only that it ran without throwing; a
            // refusal by the desktop has to come separately as "captureState".
            setCapture(argument.toBool());
            return MethodResult::success();
        });
}

} // namespace kestrove
