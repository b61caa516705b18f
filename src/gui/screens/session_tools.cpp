/*
 * Offers the session's tools: typing the clipboard text as keystrokes, sending key combinations,
 * and copying the remote picture. paste() checks for input permission and text, then either types
 * at once or parks a long text in m_pending until confirmPaste or declinePaste. PasteTyper does
 * the typing, and its outcome comes back through onFinished as a notice. Signals from the
 * clipboard, typer, session, renderer and input channel are merged into stateChanged, so that
 * users of this class know when to read its state again.
 */
#include "gui/screens/session_tools.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <algorithm>

using kestrove::PasteTyper;
using kestrove::ViewerSession;

namespace {

QClipboard *clipboard() { return QGuiApplication::clipboard(); }

// The names sendCombo lets through; a new combination has to be added here too.
constexpr const char *comboNames[] = {"winpress", "winl", "winr", "wine", "wind", "alttab"};

QString plural(int n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

} // namespace

SessionTools::SessionTools(QObject *parent) : QObject(parent)
{
    connect(clipboard(), &QClipboard::dataChanged, this, &SessionTools::stateChanged);
    connect(&m_typer, &PasteTyper::runningChanged, this, &SessionTools::stateChanged);
    connect(&m_typer, &PasteTyper::progressChanged, this, &SessionTools::progressChanged);
    connect(&m_typer, &PasteTyper::finished, this, &SessionTools::onFinished);
}

SessionTools::~SessionTools()
{
    // Qt would cut these connections only in the QObject destructor, when the members used by the
    // handlers are already destroyed.
    for (const auto &c : std::as_const(m_watches))
        disconnect(c);
    disconnect(m_channelWatch);
}

void SessionTools::setSession(ViewerSession *session)
{
    if (m_session == session)
        return;
    // Running typing and a text awaiting confirmation belong to the old session, so both end
    // before m_session changes.
    m_typer.cancel();
    dropPending();
    for (const auto &c : std::as_const(m_watches))
        disconnect(c);
    m_watches.clear();
    disconnect(m_channelWatch);
    m_watchedChannel.clear();
    m_session = session;
    if (session) {
        // The input channel opens on its own, after the session's other signals.
        auto changed = [this] {
            // The channel may not exist yet when the session is set, so each session signal looks
            // for it again. Comparing with m_watchedChannel avoids a second connection to the same
            // channel, which would emit stateChanged twice.
            if (m_session && m_session->inputChannel() && m_session->inputChannel() != m_watchedChannel) {
                disconnect(m_channelWatch);
                m_watchedChannel = m_session->inputChannel();
                m_channelWatch = connect(m_watchedChannel, &kestrove::DataChannel::stateChanged, this, &SessionTools::stateChanged);
            }
            if (!inputAllowed())
                dropPending();
            emit stateChanged();
        };
        m_watches << connect(session, &ViewerSession::lifecycleChanged, this, changed)
                  << connect(session, &ViewerSession::hasControlChanged, this, changed)
                  << connect(session, &ViewerSession::hasVideoChanged, this, changed)
                  << connect(session, &ViewerSession::accessChanged, this, changed);
        // Without a renderer an empty connection is stored, and disconnecting that later has no
        // effect.
        m_watches << (session->renderer()
                          ? connect(session->renderer(), &kestrove::VideoRenderer::frameSizeChanged, this, changed)
                          : QMetaObject::Connection());
        // Run once by hand, because a session that is already under way may send no signal soon.
        changed();
    }
    emit sessionChanged();
    emit stateChanged();
}

bool SessionTools::clipboardHasText() const
{
    const QMimeData *data = clipboard()->mimeData();
    return data && data->hasText() && !data->text().isEmpty();
}

bool SessionTools::canCopyPicture() const
{
    return m_session && m_session->renderer() && !m_session->renderer()->frameSize().isEmpty();
}

void SessionTools::paste()
{
    // A second request is dropped silently, so it cannot replace a text that is being typed or
    // awaits an answer.
    if (typing() || !m_pending.isEmpty())
        return;
    if (!inputAllowed()) {
        emit notice(QStringLiteral("Paste as keystrokes needs control of the remote machine"));
        return;
    }
    const QString text = clipboardHasText() ? clipboard()->text() : QString();
    if (text.isEmpty()) {
        emit notice(QStringLiteral("The clipboard holds no text"));
        return;
    }
    const int length = PasteTyper::characterCount(text);
    // A text of exactly confirmAbove characters is still typed at once. A longer one is kept as it
    // is now, so confirming types the text that was counted even if the clipboard changes
    // meanwhile.
    if (length > confirmAbove) {
        m_pending = text;
        m_pendingLength = length;
        emit pendingChanged();
        emit stateChanged();
        return;
    }
    typeText(text);
}

void SessionTools::confirmPaste()
{
    // Copied first because dropPending empties m_pending. If the text was dropped earlier,
    // confirming does nothing.
    const QString text = m_pending;
    dropPending();
    if (!text.isEmpty())
        typeText(text);
}

void SessionTools::declinePaste() { dropPending(); }

void SessionTools::dropPending()
{
    if (m_pending.isEmpty() && m_pendingLength == 0)
        return;
    m_pending.clear();
    m_pending.squeeze();
    m_pendingLength = 0;
    emit pendingChanged();
    emit stateChanged();
}

void SessionTools::typeText(const QString &text)
{
    // A refusal with input allowed and characters skipped means that nothing typeable was left. If
    // input is allowed and nothing was skipped, no notice appears.
    if (!m_typer.start(m_session, text)) {
        if (m_typer.skipped() > 0 && inputAllowed())
            emit notice(QStringLiteral("Nothing to type: %1 left out").arg(plural(m_typer.skipped(), "control character", "control characters")));
        else if (!inputAllowed())
            emit notice(QStringLiteral("Paste as keystrokes needs control of the remote machine"));
    }
}

void SessionTools::cancelTyping() { m_typer.cancel(); }

void SessionTools::onFinished(PasteTyper::Outcome outcome)
{
    // Added only to the Completed notice, as in "Typed 12 characters — 1 control character left
    // out".
    const QString left = m_typer.skipped() > 0
        ? QStringLiteral(" \u2014 %1 left out").arg(plural(m_typer.skipped(), "control character", "control characters"))
        : QString();
    switch (outcome) {
    case PasteTyper::Outcome::Completed:
        emit notice(QStringLiteral("Typed %1").arg(plural(m_typer.total(), "character", "characters")) + left);
        break;
    case PasteTyper::Outcome::Cancelled:
        emit notice(QStringLiteral("Typing cancelled after %1 of %2").arg(m_typer.done()).arg(m_typer.total()));
        break;
    case PasteTyper::Outcome::Stopped:
        emit notice(QStringLiteral("Typing stopped after %1 of %2: input is no longer allowed").arg(m_typer.done()).arg(m_typer.total()));
        break;
    }
}

void SessionTools::sendCombo(const QString &name)
{
    // The comparison is exact and case-sensitive: "winl" is sent, while "WinL" is ignored without
    // a notice.
    if (!m_session
        || std::none_of(std::begin(comboNames), std::end(comboNames), [&](const char *c) { return name == QLatin1String(c); }))
        return;
    m_session->sendCombo(name);
}

void SessionTools::copyPicture()
{
    const QImage frame = m_session && m_session->renderer() ? m_session->renderer()->currentFrame() : QImage();
    if (frame.isNull()) {
        emit notice(QStringLiteral("No remote picture to copy yet"));
        return;
    }
    clipboard()->setImage(frame);
    emit notice(QStringLiteral("Remote picture copied to the clipboard (%1\u00D7%2)").arg(frame.width()).arg(frame.height()));
}
