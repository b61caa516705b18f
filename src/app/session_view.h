#pragma once

#include "session/viewer_session.h"

#include <QKeyEvent>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QStringList>
#include <QtQml/qqml.h>
#include <functional>
#include <memory>
#include <optional>

namespace kestrove {
class KeyCapture;
}

// The session screen's state: the pointer and key handlers that turn local input over the
// remote screen into input messages, and the system key capture of the screen's lifetime.
class SessionViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::ViewerSession *session READ session WRITE setSession NOTIFY sessionChanged)

public:
    struct KeyInput {
        enum Kind { Down, Repeat, Up };
        Kind kind = Down;
        QString label;               // the logical key's label ("A", "Enter", "F4", "Numpad 1")
        std::optional<QString> text; // what the key produces, if anything
    };

    explicit SessionViewState(QObject *parent = nullptr);
    ~SessionViewState() override;

    kestrove::ViewerSession *session() const { return m_session; }
    void setSession(kestrove::ViewerSession *session);

    // Screen lifecycle: capture on when shown, off when it ends.
    Q_INVOKABLE void start();
    Q_INVOKABLE void end();

    // Pointer. `requestFocus` gives the remote area the keyboard focus.
    static std::optional<QPointF> toFrac(QPointF position, QSizeF frame, QSizeF area);
    void setAreaSize(QSizeF size) { m_areaSize = size; }
    QSizeF areaSize() const { return m_areaSize; }
    void move(QPointF position);
    void onPress(QPointF position, Qt::MouseButtons buttons, const std::function<void()> &requestFocus);
    // `stillHeld`: the buttons that stay pressed after this release.
    void onRelease(Qt::MouseButtons stillHeld = Qt::NoButton);
    // The contact ends without a release (cancelled, grab or focus lost, screen gone): the host
    // must not keep a button down.
    void releaseButtons();
    // One notch per event; `scrollDeltaY` > 0 scrolls toward the end of the content.
    void onScroll(double scrollDeltaY);
    QString pressedButton() const { return m_pressedButton; }

    // Keyboard. Returns whether the key was handled.
    bool onKey(const KeyInput &key);
    QStringList mods() const;
    // `baseCharacter`: what the physical key gives at its layout's base level, 0 if unknown.
    static QString keyLabel(int qtKey, Qt::KeyboardModifiers modifiers, char32_t baseCharacter = 0);
    static QString keyLabel(const QKeyEvent &event);

    // System keys reported by the key hook.
    void onSysKey(const QString &kind, int vk, bool shift, bool ctrl, bool alt);
    static std::optional<QString> vkToKey(int vk);

    // Where the modifier state comes from (the keyboard's state now); tests substitute it.
    static void setModifierSource(std::function<Qt::KeyboardModifiers()> source);

signals:
    void sessionChanged();

private:
    QSizeF frameSize() const;

    QPointer<kestrove::ViewerSession> m_session;
    QString m_pressedButton = QStringLiteral("left");
    QStringList m_buttonsDown; // "down" sent, "up" not yet
    QSizeF m_areaSize;
    std::unique_ptr<kestrove::KeyCapture> m_keyCap;
    bool m_ended = false;
};
