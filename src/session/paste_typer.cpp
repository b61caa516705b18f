/*
 * Turns a text into typing steps and feeds them to a session's input channel a few at a time,
 * driven by a single-shot timer. start() makes the plan, subscribes to the session and channel
 * signals and calls pump(), which re-arms the timer until no step is left. The cursor m_next into
 * m_steps is what carries over from one turn to the next. Completion, cancelling and loss of input
 * all end in finish().
 */
#include "session/paste_typer.h"

#include "session/viewer_session.h"

namespace kestrove {

namespace {

// A stack that never reports the amount going down still gets looked at this often.
constexpr int waitPollMs = 20;

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

} // namespace

// A "\r\n" pair makes one Enter: "a\r\n\tb" gives Type a, Key Enter, Key Tab, Type b, with nothing
// skipped.
PasteTyper::Plan PasteTyper::plan(const QString &text)
{
    Plan out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            out.steps.append(Step{Step::Type, text.mid(i, 2)});
            i += 2;
            continue;
        }
        ++i;
        if (c.isSurrogate()) {
            // Half a pair cannot be encoded; the host could only show a replacement character.
            ++out.skipped;
        } else if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i < n && text.at(i) == u'\n')
                ++i;
            out.steps.append(Step{Step::Key, QStringLiteral("Enter")});
        } else if (c == u'\t') {
            out.steps.append(Step{Step::Key, QStringLiteral("Tab")});
        } else if (isControl(c.unicode())) {
            ++out.skipped;
        } else {
            out.steps.append(Step{Step::Type, QString(c)});
        }
    }
    return out;
}

// Not the number of steps plan() makes: line breaks are not merged and control characters count,
// so "a\r\n" is 3 here but 2 steps there.
int PasteTyper::characterCount(const QString &text)
{
    int count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count)
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    return count;
}

bool PasteTyper::inputAllowed(const ViewerSession *session)
{
    return session && !session->disposed() && session->hasControl() && session->mediaUp() && session->inputChannel()
        && session->inputChannel()->state() == DataChannelState::Open;
}

PasteTyper::PasteTyper(QObject *parent) : QObject(parent)
{
    m_turn.setSingleShot(true);
    m_turn.setTimerType(Qt::PreciseTimer);
    connect(&m_turn, &QTimer::timeout, this, &PasteTyper::pump);
}

// QObject's own destructor would cut these connections only after m_turn and the other members are
// gone.
PasteTyper::~PasteTyper()
{
    for (const auto &c : std::as_const(m_watches))
        disconnect(c);
}

bool PasteTyper::start(ViewerSession *session, const QString &text)
{
    if (m_running || !inputAllowed(session))
        return false;
    Plan p = plan(text);
    // Kept even when nothing can be typed, so skipped() still tells how many characters were left
    // out after start() returns false.
    m_skipped = p.skipped;
    if (p.steps.isEmpty())
        return false;
    m_steps = std::move(p.steps);
    m_total = int(m_steps.size());
    m_next = 0;
    m_session = session;
    m_channel = session->inputChannel();
    m_channel->setBufferedAmountLowThreshold(lowWater);
    // The destroyed signal is queued so that the check runs after the session's destructor has
    // ended, when m_session reads null.
    m_watches = {
        connect(session, &ViewerSession::lifecycleChanged, this, &PasteTyper::checkAllowed),
        connect(session, &ViewerSession::hasControlChanged, this, &PasteTyper::checkAllowed),
        connect(session, &QObject::destroyed, this, &PasteTyper::checkAllowed, Qt::QueuedConnection),
        connect(m_channel, &DataChannel::stateChanged, this, &PasteTyper::checkAllowed),
        connect(m_channel, &DataChannel::bufferedAmountLow, this, [this] {
            if (m_running)
                m_turn.start(0);
        }),
    };
    // Set before the signals: a slot may call cancel() from them, and pump() then finds m_running
    // false and sends nothing.
    m_running = true;
    emit runningChanged();
    emit progressChanged();
    pump();
    return true;
}

void PasteTyper::cancel()
{
    if (m_running)
        finish(Outcome::Cancelled);
}

void PasteTyper::checkAllowed()
{
    // A null m_session fails inputAllowed() first, so it is not dereferenced.
    if (m_running && (!inputAllowed(m_session) || m_session->inputChannel() != m_channel))
        finish(Outcome::Stopped);
}

void PasteTyper::pump()
{
    checkAllowed();
    if (!m_running)
        return;
    int sent = 0;
    while (m_next < m_steps.size() && sent < burst) {
        if (m_channel->bufferedAmount() > highWater) {
            m_turn.start(waitPollMs);
            break;
        }
        const Step &step = m_steps.at(m_next++);
        if (step.kind == Step::Type)
            m_session->sendType(step.text);
        else
            m_session->sendKey(step.text, {});
        ++sent;
    }
    if (sent)
        emit progressChanged();
    // An active timer means the loop broke off on a full channel; its longer wait must not be
    // replaced by turnMs.
    if (m_next >= m_steps.size())
        finish(Outcome::Completed);
    else if (!m_turn.isActive())
        m_turn.start(turnMs);
}

// The state is reset before the signals go out, so a slot of finished() can start the next text.
// m_next and m_total stay readable.
void PasteTyper::finish(Outcome outcome)
{
    m_turn.stop();
    for (const auto &c : std::as_const(m_watches))
        disconnect(c);
    m_watches.clear();
    // What was typed is not kept.
    m_steps = {};
    m_session.clear();
    m_channel.clear();
    m_running = false;
    emit progressChanged();
    emit runningChanged();
    emit finished(outcome);
}

} // namespace kestrove
