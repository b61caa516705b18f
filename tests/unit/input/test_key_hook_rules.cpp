// The system-key rules every key hook shares, fed key events as a hook sees them: which keys
// are taken from the application, and what is reported.

#include "input/key_hook_rules.h"

#include <QtTest>
#include <xkbcommon/xkbcommon-keysyms.h>

using namespace kestrove;

namespace {

struct Key {
    quint32 code;
    quint32 keysym;
};
const QHash<QString, Key> keys = {
    {"Super_L", {133, XKB_KEY_Super_L}}, {"Super_R", {134, XKB_KEY_Super_R}}, {"Shift_L", {50, XKB_KEY_Shift_L}},
    {"Control_L", {37, XKB_KEY_Control_L}}, {"Alt_L", {64, XKB_KEY_Alt_L}}, {"Tab", {23, XKB_KEY_Tab}},
    {"ISO_Left_Tab", {23, XKB_KEY_ISO_Left_Tab}}, {"Escape", {9, XKB_KEY_Escape}}, {"Return", {36, XKB_KEY_Return}},
    {"Left", {113, XKB_KEY_Left}}, {"F1", {67, XKB_KEY_F1}}, {"a", {38, XKB_KEY_a}}, {"e", {26, XKB_KEY_e}},
    {"7", {16, XKB_KEY_7}}, {"F12", {96, XKB_KEY_F12}},
};

bool isModifierName(const QString &name)
{
    return name.startsWith(u"Shift") || name.startsWith(u"Control") || name.startsWith(u"Alt") || name.startsWith(u"Super");
}

} // namespace

class TestKeyHookRules : public QObject {
    Q_OBJECT

private slots:
    // Steps: "+key" press, "-key" release, "*key" an auto-repeated press; modifiers held are
    // those pressed before and not yet released, as the hooks read them from the key state.
    // "logo" is Super held in the modifier state with no key event of its own. `taken` has one
    // letter per step: t taken, p passed on to the application, - no event.
    void rules_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QString>("taken");
        QTest::newRow("super+e") << QStringList{"+Super_L", "+e", "-e", "-Super_L"} << QStringList{"winCombo 69"} << "tttt";
        // Super only in the modifier state, its key event gone elsewhere (a compositor's).
        QTest::newRow("logo modifier+e") << QStringList{"+logo", "+e", "-e", "-logo"} << QStringList{"winCombo 69"} << "-tt-";
        QTest::newRow("super alone") << QStringList{"+Super_L", "-Super_L"} << QStringList{"winTap 91"} << "tt";
        QTest::newRow("right super alone") << QStringList{"+Super_R", "-Super_R"} << QStringList{"winTap 92"} << "tt";
        QTest::newRow("super+shift+a") << QStringList{"+Super_L", "+Shift_L", "+a", "-a", "-Shift_L", "-Super_L"}
                                       << QStringList{"winCombo 65 shift"} << "tpttpt";
        QTest::newRow("ctrl+super+Return") << QStringList{"+Control_L", "+Super_L", "+Return", "-Return", "-Super_L", "-Control_L"}
                                           << QStringList{"winCombo 13 ctrl"} << "pttttp";
        QTest::newRow("super+7") << QStringList{"+Super_L", "+7", "-7", "-Super_L"} << QStringList{"winCombo 55"} << "tttt";
        QTest::newRow("super+Left") << QStringList{"+Super_L", "+Left", "-Left", "-Super_L"} << QStringList{"winCombo 37"} << "tttt";
        QTest::newRow("super+F1") << QStringList{"+Super_L", "+F1", "-F1", "-Super_L"} << QStringList{"winCombo 112"} << "tttt";
        QTest::newRow("super held, two keys") << QStringList{"+Super_L", "+e", "-e", "+7", "-7", "-Super_L"}
                                              << QStringList{"winCombo 69", "winCombo 55"} << "tttttt";
        QTest::newRow("super repeats, one tap") << QStringList{"+Super_L", "*Super_L", "*Super_L", "-Super_L"}
                                                << QStringList{"winTap 91"} << "tttt";
        QTest::newRow("alt+Tab") << QStringList{"+Alt_L", "+Tab", "-Tab", "-Alt_L"} << QStringList{"sysKey 9 alt"} << "pttp";
        QTest::newRow("alt+Tab repeated") << QStringList{"+Alt_L", "+Tab", "*Tab", "*Tab", "-Tab", "-Alt_L"}
                                          << QStringList{"sysKey 9 alt"} << "pttttp";
        QTest::newRow("shift+alt+Tab") << QStringList{"+Shift_L", "+Alt_L", "+ISO_Left_Tab", "-ISO_Left_Tab", "-Alt_L", "-Shift_L"}
                                       << QStringList{"sysKey 9 shift alt"} << "ppttpp";
        QTest::newRow("ctrl+Escape") << QStringList{"+Control_L", "+Escape", "-Escape", "-Control_L"} << QStringList{"sysKey 27 ctrl"} << "pttp";
        QTest::newRow("alt+Escape") << QStringList{"+Alt_L", "+Escape", "-Escape", "-Alt_L"} << QStringList{"sysKey 27 alt"} << "pttp";
        // What stays the application's.
        QTest::newRow("Tab alone") << QStringList{"+Tab", "-Tab"} << QStringList{} << "pp";
        QTest::newRow("Escape alone") << QStringList{"+Escape", "-Escape"} << QStringList{} << "pp";
        QTest::newRow("ctrl+Tab") << QStringList{"+Control_L", "+Tab", "-Tab", "-Control_L"} << QStringList{} << "pppp";
        QTest::newRow("alt+F12") << QStringList{"+Alt_L", "+F12", "-F12", "-Alt_L"} << QStringList{} << "pppp";
        QTest::newRow("repeat of a key pressed before") << QStringList{"*e", "-e"} << QStringList{} << "pp";
        // Tab pressed before Alt is the application's to the end.
        QTest::newRow("Tab then alt") << QStringList{"+Tab", "+Alt_L", "-Tab", "-Alt_L"} << QStringList{} << "pppp";
    }

    void rules()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, reports);
        QFETCH(QString, taken);
        QStringList got;
        SystemKeyRules rules([&got](const QString &kind, int vk, const SystemKeyRules::Mods &mods) {
            QString r = kind + u' ' + QString::number(vk);
            if (mods.shift)
                r += u" shift";
            if (mods.ctrl)
                r += u" ctrl";
            if (mods.alt)
                r += u" alt";
            got << r;
        });
        QSet<QString> held;
        QString gotTaken;
        for (const QString &step : steps) {
            const QString name = step.mid(1);
            if (name == u"logo") {
                if (step[0] == u'+')
                    held.insert(name);
                else
                    held.remove(name);
                gotTaken += u'-';
                continue;
            }
            QVERIFY2(keys.contains(name), qPrintable(name));
            const Key key = keys.value(name);
            SystemKeyRules::Mods mods;
            for (const QString &h : std::as_const(held)) {
                mods.shift |= h.startsWith(u"Shift");
                mods.ctrl |= h.startsWith(u"Control");
                mods.alt |= h.startsWith(u"Alt");
                mods.super |= h == u"logo";
            }
            bool t = false;
            if (step[0] == u'+') {
                t = rules.press(key.code, key.keysym, mods);
                if (isModifierName(name))
                    held.insert(name);
            } else if (step[0] == u'*') {
                t = rules.press(key.code, key.keysym, mods, true);
            } else {
                t = rules.release(key.code, key.keysym, mods);
                held.remove(name);
            }
            gotTaken += t ? u't' : u'p';
        }
        QCOMPARE(got, reports);
        QCOMPARE(gotTaken, taken);
    }

    // Capture ending forgets what was held: a Super release after it is not a tap, and a key
    // reported before it is passed on again.
    void resetForgetsHeldKeys()
    {
        QStringList got;
        SystemKeyRules rules([&got](const QString &kind, int vk, const SystemKeyRules::Mods &) {
            got << kind + u' ' + QString::number(vk);
        });
        QVERIFY(rules.press(133, XKB_KEY_Super_L, {}));
        QVERIFY(rules.press(26, XKB_KEY_e, {}));
        rules.reset();
        QVERIFY(!rules.release(26, XKB_KEY_e, {}));
        QVERIFY(!rules.press(26, XKB_KEY_e, {}));
        QCOMPARE(got, QStringList{"winCombo 69"});
    }
};

QTEST_GUILESS_MAIN(TestKeyHookRules)
#include "test_key_hook_rules.moc"
