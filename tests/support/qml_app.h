#pragma once

// Loads the real application window (the static QML module) for UI tests, and finds and
// drives its items the way a user would.

#include <QPointF>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

class KestroveViewerAppState;

namespace kestrove::test {

// Call once in the test's initTestCase: style, locale, fonts (not the settings file).
void prepareUiForTests();

class QmlApp {
public:
    QmlApp();
    QQuickWindow *window() const { return m_window; }
    KestroveViewerAppState *state() const;
    // The first item with this objectName that is visible on screen, or null.
    QQuickItem *find(const QString &objectName) const;
    QString currentScreen() const; // objectName of the shown screen
    void click(QQuickItem *item, Qt::MouseButton button = Qt::LeftButton) const;
    void typeInto(QQuickItem *field, const QString &text) const;
    void key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) const;

private:
    QQmlApplicationEngine m_engine;
    QQuickWindow *m_window = nullptr;
};

} // namespace kestrove::test
