#pragma once

#include <QSet>
#include <QString>
#include <QtGlobal>
#include <functional>

namespace kestrove {

// Windows virtual-key code of the key whose unshifted symbol is the X keysym `keysym`; 0 if it
// has none.
int vkForKeysym(quint32 keysym);

// Which system keys a key hook takes from the application's own key events while capture is
// held: the Super key and what is struck with it, Tab with Alt, and Escape with Alt or Control.
// Keys are told apart by `code` (the platform's key code) and read by `keysym`, the key's
// unshifted symbol in the active layout.
class SystemKeyRules {
public:
    struct Mods {
        bool shift = false;
        bool ctrl = false;
        bool alt = false;
        bool super = false; // Super held as a modifier, with or without a Super key event seen
    };
    // kind ("winTap", "winCombo", "sysKey"), virtual-key code, and the modifiers held.
    using Report = std::function<void(const QString &kind, int vk, const Mods &mods)>;

    explicit SystemKeyRules(Report report) : m_report(std::move(report)) {}

    // Each returns whether the event is taken: reported or swallowed, kept from the application.
    bool press(quint32 code, quint32 keysym, const Mods &mods, bool autoRepeat = false);
    bool release(quint32 code, quint32 keysym, const Mods &mods, bool autoRepeat = false);
    // Capture ended: no key is held any more as far as these rules know.
    void reset();

private:
    Report m_report;
    bool m_superDown = false;
    bool m_superUsed = false;
    QSet<quint32> m_taken; // keys reported, whose repeats and release stay hidden
};

// What every platform's hook does on the native side of the key hook channel: a report of the
// rules goes out as "sysKey"; calls of "setCapture" with a boolean reach `setCapture`, and any
// other call is refused.
void sendSystemKey(const QString &kind, int vk, const SystemKeyRules::Mods &mods);
void serveKeyHookCalls(std::function<void(bool)> setCapture);

} // namespace kestrove
