/*
 * Turns pointer, wheel and key input over the remote picture into messages on the current session,
 * and decides when the system keys are captured and when the no-answer hint applies. Pointer
 * positions become fractions of the video frame before they are sent, and keys pass through a
 * translation that yields a key, text or a combination. Capture depends on several flags that
 * change separately, so the code that changes them calls updateCapture. Capture needs start first,
 * and end is final: a later start does nothing.
 */
#include "gui/screens/session_view.h"

#include "gui/screens/pointer_geometry.h"
#include "input/key_capture.h"
#include "input/key_layout.h"
#include "input/key_translation.h"

#include <QGuiApplication>

using kestrove::ViewerSession;

namespace {

// The function-local static is shared by all instances, so a substituted source stays in force
// until another replaces it.
std::function<Qt::KeyboardModifiers()> &modifierSource()
{
    static std::function<Qt::KeyboardModifiers()> source = [] { return QGuiApplication::queryKeyboardModifiers(); };
    return source;
}

void send(ViewerSession &session, const kestrove::RemoteKey &key)
{
    switch (key.kind) {
    case kestrove::RemoteKey::Key: session.sendKey(key.value, key.modifiers); break;
    case kestrove::RemoteKey::Type: session.sendType(key.value); break;
    case kestrove::RemoteKey::Combo: session.sendCombo(key.value); break;
    }
}

} // namespace

SessionViewState::SessionViewState(QObject *parent) : QObject(parent)
{
    m_noAnswerTimer.setSingleShot(true);
    m_noAnswerTimer.setInterval(15000);
    connect(&m_noAnswerTimer, &QTimer::timeout, this, [this] {
        m_noAnswerElapsed = true;
        emit overlaysChanged();
    });
}

SessionViewState::~SessionViewState() { end(); }

void SessionViewState::setSession(ViewerSession *session)
{
    if (m_session == session)
        return;
    disconnect(m_lifecycleWatch);
    m_session = session;
    // The new session gets a full wait of its own, whatever the previous one had used up.
    m_noAnswerElapsed = false;
    m_noAnswerTimer.stop();
    if (session) {
        m_lifecycleWatch = connect(session, &ViewerSession::lifecycleChanged, this, [this] {
            if (m_session && m_session->mediaUp())
                m_noAnswerTimer.stop();
            updateCapture();
            emit overlaysChanged();
        });
        // A session that already has media needs no wait; for the others the lifecycle handler
        // stops the timer once media is up.
        if (!session->mediaUp())
            m_noAnswerTimer.start();
    }
    emit sessionChanged();
    emit overlaysChanged();
    updateCapture();
}

bool SessionViewState::connectionLost() const
{
    return m_session && m_session->lifecycle() == ViewerSession::Lifecycle::MediaLost;
}

// The elapsed flag stays set when media arrives late, so the lifecycle is checked as well. A
// failed session counts too, but likewise only once the delay has passed.
bool SessionViewState::noAnswer() const
{
    if (!m_session || !m_noAnswerElapsed)
        return false;
    switch (m_session->lifecycle()) {
    case ViewerSession::Lifecycle::Connecting:
    case ViewerSession::Lifecycle::Negotiating:
    case ViewerSession::Lifecycle::Failed: return true;
    default: return false;
    }
}

void SessionViewState::setNoAnswerDelay(int ms)
{
    if (ms == m_noAnswerTimer.interval())
        return;
    // As a QML Timer does: a running wait starts again with the new delay.
    m_noAnswerTimer.setInterval(ms);
    if (m_noAnswerTimer.isActive())
        m_noAnswerTimer.start();
    emit noAnswerDelayChanged();
}

void SessionViewState::setRemoteFocused(bool on)
{
    if (m_remoteFocused == on)
        return;
    m_remoteFocused = on;
    emit remoteFocusedChanged();
    updateCapture();
}

// Keys are captured only where they have somewhere to go: the toggle says what the user wants,
// this says whether it applies now.
void SessionViewState::updateCapture()
{
    // All conditions must hold at once, and comparing with the last request passes only changes on
    // to the capture. For example, losing focus while capturing turns want from true to false and
    // switches it off once; a lifecycle change after that does nothing more.
    const bool want = m_keyCap && !m_ended && m_keysCaptured && m_remoteFocused && m_session && m_session->mediaUp();
    if (want == m_captureRequested)
        return;
    m_captureRequested = want;
    m_keyCap->setCapture(want);
    emit captureRequestedChanged();
}

void SessionViewState::setModifierSource(std::function<Qt::KeyboardModifiers()> source)
{
    modifierSource() = std::move(source);
}

void SessionViewState::start()
{
    if (m_keyCap || m_ended)
        return; // the capture is made once per screen
    // Reports reach this screen only while it exists; after it has ended they are dropped.
    m_keyCap = std::make_unique<kestrove::KeyCapture>(
        [this](const QString &kind, int vk, bool shift, bool ctrl, bool alt) {
            if (!m_ended)
                onSysKey(kind, vk, shift, ctrl, alt);
        },
        this);
    m_keyCap->setOnRefusal([this](const QString &refusal) {
        if (m_keysRefusal == refusal)
            return;
        m_keysRefusal = refusal;
        emit keysRefusalChanged();
    });
    m_keysCaptured = true;
    emit keysCapturedChanged();
    updateCapture();
}

void SessionViewState::setKeysCaptured(bool on)
{
    if (!m_keyCap || m_ended || m_keysCaptured == on)
        return;
    m_keysCaptured = on;
    emit keysCapturedChanged();
    updateCapture();
}

void SessionViewState::setOneToOne(bool on)
{
    if (m_oneToOne == on)
        return;
    m_oneToOne = on;
    emit oneToOneChanged();
}

void SessionViewState::end()
{
    if (m_ended)
        return;
    releaseButtons();
    m_ended = true;
    m_noAnswerTimer.stop();
    disconnect(m_lifecycleWatch);
    // Capture is switched off directly, and the two flags below are then brought into line, each
    // signalling only if it was set.
    if (m_keyCap)
        m_keyCap->setCapture(false);
    if (m_captureRequested) {
        m_captureRequested = false;
        emit captureRequestedChanged();
    }
    if (m_keysCaptured) {
        m_keysCaptured = false;
        emit keysCapturedChanged();
    }
}

QSizeF SessionViewState::frameSize() const
{
    if (!m_session || !m_session->renderer())
        return {};
    return m_session->renderer()->frameSize();
}

QRectF SessionViewState::videoRect(QSizeF frame, QSizeF area, double pixelScale)
{
    return kestrove::videoRect(frame, area, pixelScale);
}

std::optional<QPointF> SessionViewState::toFrac(QPointF p, QSizeF frame, QSizeF area, double pixelScale)
{
    return kestrove::toFrac(p, frame, area, pixelScale);
}

void SessionViewState::move(QPointF position)
{
    // With one-to-one on and a device pixel ratio of 2, pixelScale is 0.5; fitted, it is 0.
    // Nothing is sent when toFrac gives no position.
    if (const auto f = toFrac(position, frameSize(), m_areaSize, pixelScale()); f && m_session)
        m_session->sendMove(f->x(), f->y());
}

void SessionViewState::onPress(QPointF position, Qt::MouseButtons buttons, const std::function<void()> &requestFocus)
{
    if (requestFocus)
        requestFocus();
    // A press that maps to no position has still taken the focus, but sends no button.
    if (!toFrac(position, frameSize(), m_areaSize, pixelScale()))
        return;
    move(position);
    // Only the right button alone counts as right: left and right together, or the middle button,
    // go out as left.
    m_pressedButton = buttons == Qt::RightButton ? QStringLiteral("right") : QStringLiteral("left");
    if (!m_session)
        return;
    m_session->sendDown(m_pressedButton);
    // Each name is listed once, so repeated presses of one button are matched by a single "up".
    if (!m_buttonsDown.contains(m_pressedButton))
        m_buttonsDown << m_pressedButton;
}

// Lets go of the latest button, then of whatever is left once nothing is held. With left and then
// right down, a release with left still held sends "up" for right; the next, with none held, finds
// right already gone and releaseButtons sends "up" for left.
void SessionViewState::onRelease(Qt::MouseButtons stillHeld)
{
    if (m_buttonsDown.removeOne(m_pressedButton) && m_session)
        m_session->sendUp(m_pressedButton);
    if (stillHeld == Qt::NoButton)
        releaseButtons();
}

void SessionViewState::releaseButtons()
{
    // The list is emptied before anything is sent, so a second call finds nothing to release.
    const QStringList down = std::exchange(m_buttonsDown, {});
    if (m_session)
        for (const QString &button : down)
            m_session->sendUp(button);
}

void SessionViewState::onScroll(double scrollDeltaY)
{
    // Only the sign counts, not the distance: 3 and 300 both send -120, while zero or a negative
    // delta sends 120.
    if (m_session)
        m_session->sendScroll(scrollDeltaY > 0 ? -120 : 120);
}

QStringList SessionViewState::mods() const
{
    const Qt::KeyboardModifiers m = modifierSource()();
    QStringList list;
    if (m & Qt::ControlModifier)
        list << QStringLiteral("ctrl");
    if (m & Qt::AltModifier)
        list << QStringLiteral("alt");
    if (m & Qt::ShiftModifier)
        list << QStringLiteral("shift");
    if (m & Qt::MetaModifier)
        list << QStringLiteral("meta");
    return list;
}

// A key that translates is reported as handled even without a session. Modifiers come from mods(),
// not from the key input itself.
bool SessionViewState::onKey(const KeyInput &key)
{
    if (key.kind == KeyInput::Up)
        return false;
    const auto remote = kestrove::translateKey(key.label, key.text, mods());
    if (!remote)
        return false;
    if (m_session)
        send(*m_session, *remote);
    return true;
}

QString SessionViewState::keyLabel(const QKeyEvent &event)
{
    return kestrove::keyLabel(event.key(), event.modifiers(), kestrove::baseLevelCharacter(event));
}

QString SessionViewState::keyLabel(int qtKey, Qt::KeyboardModifiers modifiers, char32_t baseCharacter)
{
    return kestrove::keyLabel(qtKey, modifiers, baseCharacter);
}

std::optional<QString> SessionViewState::vkToKey(int vk) { return kestrove::vkToKey(vk); }

void SessionViewState::onSysKey(const QString &kind, int vk, bool shift, bool ctrl, bool alt)
{
    if (!m_session)
        return;
    if (const auto remote = kestrove::translateSysKey(kind, vk, shift, ctrl, alt))
        send(*m_session, *remote);
}
