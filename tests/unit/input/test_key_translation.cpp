// The labels of local keys.

#include "input/key_translation.h"

#include <QtTest>

using namespace kestrove;

// Each row of keyLabels_data gives a Qt key code, a modifier set and a base character, and
// keyLabels compares the exact text that keyLabel makes of them.
class TestKeyTranslation : public QObject {
    Q_OBJECT

private slots:
    void keyLabels_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("mods");
        QTest::addColumn<uint>("base"); // the key's base-level character, 0 if unknown
        QTest::addColumn<QString>("label");
        const int shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier, keypad = Qt::KeypadModifier;
        QTest::newRow("letter") << int(Qt::Key_A) << 0 << 0u << "A";
        QTest::newRow("letter with shift") << int(Qt::Key_A) << shift << 0u << "A";
        QTest::newRow("letter with shift, base known") << int(Qt::Key_A) << shift << uint('a') << "A";
        QTest::newRow("digit") << int(Qt::Key_1) << 0 << 0u << "1";
        // With Shift held the key code is the shifted symbol, so the base character has to win:
        // Key_Exclam with base '1' gives "1", while the same key with base 0 has nothing better
        // than "!".
        QTest::newRow("ctrl shift 1") << int(Qt::Key_Exclam) << (ctrl | shift) << uint('1') << "1";
        QTest::newRow("ctrl shift slash") << int(Qt::Key_Question) << (ctrl | shift) << uint('/') << "/";
        QTest::newRow("shifted, base unknown") << int(Qt::Key_Exclam) << shift << 0u << "!";
        // 0x7f is the DEL control code and cannot be shown, so it counts as no base at all and the
        // key's own "!" stays.
        QTest::newRow("base a control code") << int(Qt::Key_Exclam) << shift << 0x7fu << "!";
        // 0x0436 is the small form of 0x0416; the label is the capital, just as base 'a' gives
        // "A".
        QTest::newRow("cyrillic base") << 0x0416 << shift << 0x0436u << QString(QChar(0x0416));
        QTest::newRow("zero-width non-joiner on shift space") << 0x200c << shift << uint(' ') << " ";
        QTest::newRow("zero-width non-joiner, base unknown") << 0x200c << shift << 0u << QString(QChar(0x200c));
        QTest::newRow("soft hyphen") << 0xad << 0 << 0u << QString(QChar(0xad));
        QTest::newRow("keypad digit") << int(Qt::Key_1) << keypad << 0u << "Numpad 1";
        QTest::newRow("space") << int(Qt::Key_Space) << 0 << 0u << " ";
        QTest::newRow("comma") << int(Qt::Key_Comma) << 0 << 0u << ",";
        QTest::newRow("return") << int(Qt::Key_Return) << 0 << uint('\r') << "Enter";
        QTest::newRow("keypad enter") << int(Qt::Key_Enter) << keypad << 0u << "Enter";
        // Qt reports Shift+Tab as Key_Backtab. The label names the physical key, and the tab
        // character in base must not become the label.
        QTest::newRow("backtab") << int(Qt::Key_Backtab) << shift << uint('\t') << "Tab";
        QTest::newRow("left") << int(Qt::Key_Left) << 0 << 0u << "Arrow Left";
        QTest::newRow("page down") << int(Qt::Key_PageDown) << 0 << 0u << "Page Down";
        QTest::newRow("F4") << int(Qt::Key_F4) << 0 << 0u << "F4";
        QTest::newRow("insert") << int(Qt::Key_Insert) << 0 << 0u << "Ins";
        QTest::newRow("cyrillic letter") << 0x0416 << 0 << 0u << QString(QChar(0x0416));
        QTest::newRow("unknown") << int(Qt::Key_unknown) << 0 << 0u << "";
    }

    void keyLabels()
    {
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(uint, base);
        QFETCH(QString, label);
        QCOMPARE(keyLabel(key, Qt::KeyboardModifiers(mods), char32_t(base)), label);
    }
};

QTEST_MAIN(TestKeyTranslation)
#include "test_key_translation.moc"
