#pragma once

#include "session/viewer_session.h"

#include <QKeyEvent>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QTimer>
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
    // Whether the system keys (Alt+Tab, Super) and the keyboard are captured for the remote.
    Q_PROPERTY(bool keysCaptured READ keysCaptured WRITE setKeysCaptured NOTIFY keysCapturedChanged)
    // Why the desktop keeps its system keys in spite of the capture ("" when it has not refused).
    Q_PROPERTY(QString keysRefusal READ keysRefusal NOTIFY keysRefusalChanged)
    // One video pixel per device pixel, instead of fitted into the area.
    Q_PROPERTY(bool oneToOne READ oneToOne WRITE setOneToOne NOTIFY oneToOneChanged)
    // Whether the remote area holds the keyboard focus (the QML view reports it).
    Q_PROPERTY(bool remoteFocused READ remoteFocused WRITE setRemoteFocused NOTIFY remoteFocusedChanged)
    // Whether this screen has asked for the system keys: the user's choice, and only while the
    // session's media is up and the remote area has the focus.
    Q_PROPERTY(bool captureRequested READ captureRequested NOTIFY captureRequestedChanged)
    // What the screen lays over the remote area, from the session's lifecycle.
    Q_PROPERTY(bool connectionLost READ connectionLost NOTIFY overlaysChanged)
    Q_PROPERTY(bool noAnswer READ noAnswer NOTIFY overlaysChanged)
    Q_PROPERTY(bool reconnectOffered READ reconnectOffered NOTIFY overlaysChanged)
    // How long a session may go without media before the hint that the machine does not answer.
    Q_PROPERTY(int noAnswerDelay READ noAnswerDelay WRITE setNoAnswerDelay NOTIFY noAnswerDelayChanged)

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

    // Screen lifecycle: the capture is made when shown (and switched on while the session is
    // live and focused), and switched off when the screen ends.
    Q_INVOKABLE void start();
    Q_INVOKABLE void end();

    // Pointer. `requestFocus` gives the remote area the keyboard focus.
    // Where the video is drawn in an area: fitted (`pixelScale` 0) or at `pixelScale` logical
    // pixels per video pixel, centred, and placed at the top-left when larger than the area.
    static QRectF videoRect(QSizeF frame, QSizeF area, double pixelScale = 0);
    static std::optional<QPointF> toFrac(QPointF position, QSizeF frame, QSizeF area, double pixelScale = 0);
    void setAreaSize(QSizeF size) { m_areaSize = size; }
    void setDevicePixelRatio(double ratio) { m_devicePixelRatio = ratio > 0 ? ratio : 1; }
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

    bool keysCaptured() const { return m_keysCaptured; }
    void setKeysCaptured(bool on);
    QString keysRefusal() const { return m_keysRefusal; }
    bool oneToOne() const { return m_oneToOne; }
    void setOneToOne(bool on);
    bool remoteFocused() const { return m_remoteFocused; }
    void setRemoteFocused(bool on);
    bool captureRequested() const { return m_captureRequested; }

    // The lost-connection overlay: media was up and is gone (signaling alone going is not it).
    bool connectionLost() const;
    // No media within noAnswerDelay of the session being shown.
    bool noAnswer() const;
    bool reconnectOffered() const { return connectionLost() || noAnswer(); }
    int noAnswerDelay() const { return m_noAnswerTimer.interval(); }
    void setNoAnswerDelay(int ms);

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
    void keysCapturedChanged();
    void keysRefusalChanged();
    void oneToOneChanged();
    void remoteFocusedChanged();
    void captureRequestedChanged();
    void overlaysChanged();
    void noAnswerDelayChanged();

private:
    void updateCapture();
    QSizeF frameSize() const;
    double pixelScale() const { return m_oneToOne ? 1 / m_devicePixelRatio : 0; }

    QPointer<kestrove::ViewerSession> m_session;
    QString m_pressedButton = QStringLiteral("left");
    QStringList m_buttonsDown; // "down" sent, "up" not yet
    QSizeF m_areaSize;
    std::unique_ptr<kestrove::KeyCapture> m_keyCap;
    bool m_ended = false;
    bool m_keysCaptured = false;
    QString m_keysRefusal;
    bool m_oneToOne = false;
    bool m_remoteFocused = false;
    bool m_captureRequested = false;
    bool m_noAnswerElapsed = false;
    QTimer m_noAnswerTimer;
    QMetaObject::Connection m_lifecycleWatch;
    double m_devicePixelRatio = 1;
};
