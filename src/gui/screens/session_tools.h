#pragma once

#include "session/paste_typer.h"
#include "session/viewer_session.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>

// The session toolbar's tools that need nothing of the host beyond input messages: typing the
// local clipboard's text on the remote machine, the system key combinations, and copying the
// remote picture to the local clipboard.
class SessionTools : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::ViewerSession *session READ session WRITE setSession NOTIFY sessionChanged)
    // Input reaches the host: in control, media up, the input channel open.
    Q_PROPERTY(bool inputAllowed READ inputAllowed NOTIFY stateChanged)
    Q_PROPERTY(bool clipboardHasText READ clipboardHasText NOTIFY stateChanged)
    Q_PROPERTY(bool canPaste READ canPaste NOTIFY stateChanged)
    Q_PROPERTY(bool typing READ typing NOTIFY stateChanged)
    Q_PROPERTY(int typed READ typed NOTIFY progressChanged)
    Q_PROPERTY(int typeTotal READ typeTotal NOTIFY progressChanged)
    // A long text waiting for the user's word: its length in characters (0: none waiting).
    Q_PROPERTY(int pendingLength READ pendingLength NOTIFY pendingChanged)
    Q_PROPERTY(bool canCopyPicture READ canCopyPicture NOTIFY stateChanged)

public:
    // Longer texts are typed only once the user has seen their length.
    static constexpr int confirmAbove = 200;

    explicit SessionTools(QObject *parent = nullptr);
    ~SessionTools() override;

    kestrove::ViewerSession *session() const { return m_session; }
    void setSession(kestrove::ViewerSession *session);

    bool inputAllowed() const { return kestrove::PasteTyper::inputAllowed(m_session); }
    bool clipboardHasText() const;
    bool canPaste() const { return inputAllowed() && clipboardHasText() && !typing() && m_pending.isEmpty(); }
    bool typing() const { return m_typer.running(); }
    int typed() const { return m_typer.done(); }
    int typeTotal() const { return m_typer.total(); }
    int pendingLength() const { return m_pendingLength; }
    bool canCopyPicture() const;
    const kestrove::PasteTyper &typer() const { return m_typer; }

    // Types the clipboard's text, or asks first (pendingLength) when it is long.
    Q_INVOKABLE void paste();
    Q_INVOKABLE void confirmPaste();
    Q_INVOKABLE void declinePaste();
    Q_INVOKABLE void cancelTyping();
    // "winpress", "winl", "winr", "wine", "wind", "alttab".
    Q_INVOKABLE void sendCombo(const QString &name);
    Q_INVOKABLE void copyPicture();

signals:
    void sessionChanged();
    void stateChanged();
    void progressChanged();
    void pendingChanged();
    // A short message for the user.
    void notice(const QString &text);

private:
    void typeText(const QString &text);
    void dropPending();
    void onFinished(kestrove::PasteTyper::Outcome outcome);

    QPointer<kestrove::ViewerSession> m_session;
    QList<QMetaObject::Connection> m_watches;
    QPointer<kestrove::DataChannel> m_watchedChannel;
    QMetaObject::Connection m_channelWatch;
    kestrove::PasteTyper m_typer;
    QString m_pending;
    int m_pendingLength = 0;
};
