#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace kestrove {

class DataChannel;
class ViewerSession;

// Types a text on the remote machine through the input channel: one "type" message per
// character, Enter for a line break, Tab for a tab. The host has no clipboard channel, so this
// is how a password or a command gets there without retyping it.
//
// Paced by the channel's buffered amount, a little per turn of the event loop, so that the host
// keeps up and pointer and key messages never queue behind a long text. It stops at once when
// input is no longer allowed. The text is never logged, and is dropped when typing ends.
class PasteTyper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(int done READ done NOTIFY progressChanged)
    Q_PROPERTY(int total READ total NOTIFY progressChanged)

public:
    struct Step {
        enum Kind { Type, Key };
        Kind kind = Type;
        QString text; // Type: one character (one or two code units); Key: the key's name
        bool operator==(const Step &) const = default;
    };
    struct Plan {
        QList<Step> steps;
        int skipped = 0; // control characters (and broken surrogates) left out
    };
    enum class Outcome { Completed, Cancelled, Stopped };
    Q_ENUM(Outcome)

    // What typing `text` sends.
    static Plan plan(const QString &text);
    // Characters as a person counts them (a character outside the BMP is one).
    static int characterCount(const QString &text);
    // Whether the session takes input now: in control, media up, the input channel open.
    static bool inputAllowed(const ViewerSession *session);

    explicit PasteTyper(QObject *parent = nullptr);
    ~PasteTyper() override;

    // Starts typing `text`; false (and nothing sent) when input is not allowed, typing is
    // already under way, or nothing in it can be typed.
    bool start(ViewerSession *session, const QString &text);
    void cancel();

    bool running() const { return m_running; }
    // Messages sent and to send, of the last text started.
    int done() const { return m_next; }
    int total() const { return m_total; }
    // Of the last text started.
    int skipped() const { return m_skipped; }

    // Pacing: no more is sent while more than `highWater` bytes wait in the channel; typing
    // resumes when the stack reports the amount down to `lowWater`. At most `burst` messages go
    // in one turn, and turns are `turnMs` apart: the transport takes far more than a host can
    // apply as keystrokes (webrtcbin counts a message as sent once SCTP has it).
    static constexpr quint64 highWater = 1024;
    static constexpr quint64 lowWater = 256;
    static constexpr int burst = 4;
    static constexpr int turnMs = 1;

signals:
    void runningChanged();
    void progressChanged();
    void finished(kestrove::PasteTyper::Outcome outcome);

private:
    void pump();
    void checkAllowed();
    void finish(Outcome outcome);

    QPointer<ViewerSession> m_session;
    QPointer<DataChannel> m_channel;
    QList<Step> m_steps;
    int m_next = 0;
    int m_total = 0;
    int m_skipped = 0;
    bool m_running = false;
    QTimer m_turn;
    QList<QMetaObject::Connection> m_watches;
};

} // namespace kestrove
