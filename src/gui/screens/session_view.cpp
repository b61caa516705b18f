#include "gui/screens/session_view.h"

#include "input/key_capture.h"
#include "input/key_layout.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <cmath>

using kestrove::ViewerSession;

namespace {

std::function<Qt::KeyboardModifiers()> &modifierSource()
{
    static std::function<Qt::KeyboardModifiers()> source = [] { return QGuiApplication::queryKeyboardModifiers(); };
    return source;
}

struct NamedKey {
    const char *label;
    const char *name;
};

// Labels that go as named keys.
constexpr NamedKey namedKeyLabels[] = {
    {"Enter", "Enter"},         {"Backspace", "Backspace"},     {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Delete", "Delete"},           {"Arrow Up", "ArrowUp"},
    {"Arrow Down", "ArrowDown"}, {"Arrow Left", "ArrowLeft"},  {"Arrow Right", "ArrowRight"},
    {"Home", "Home"},           {"End", "End"},                 {"Page Up", "PageUp"},
    {"Page Down", "PageDown"},
};

constexpr std::pair<int, const char *> winComboNames[] = {{69, "wine"}, {68, "wind"}, {76, "winl"}, {82, "winr"}};

constexpr std::pair<int, const char *> virtualKeyNames[] = {
    {13, "Enter"}, {8, "Backspace"}, {9, "Tab"},       {27, "Escape"},     {46, "Delete"},
    {38, "ArrowUp"}, {40, "ArrowDown"}, {37, "ArrowLeft"}, {39, "ArrowRight"}, {36, "Home"},
    {35, "End"},   {33, "PageUp"},  {34, "PageDown"},
};

// C0 and C1 control characters and DEL: every other single code unit is typed.
bool isControlCode(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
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
    m_noAnswerElapsed = false;
    m_noAnswerTimer.stop();
    if (session) {
        m_lifecycleWatch = connect(session, &ViewerSession::lifecycleChanged, this, [this] {
            if (m_session && m_session->mediaUp())
                m_noAnswerTimer.stop();
            updateCapture();
            emit overlaysChanged();
        });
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
    const double aw = area.width(), ah = area.height();
    if (!(frame.width() > 0 && frame.height() > 0))
        return QRectF(0, 0, aw, ah);
    if (pixelScale > 0) {
        const double w = frame.width() * pixelScale, h = frame.height() * pixelScale;
        // Whole logical pixels, so that a video pixel lands on a device pixel.
        return QRectF(std::max(0.0, std::floor((aw - w) / 2)), std::max(0.0, std::floor((ah - h) / 2)), w, h);
    }
    const double r = frame.width() / frame.height();
    if (r > aw / ah)
        return QRectF(0, (ah - aw / r) / 2, aw, aw / r);
    return QRectF((aw - ah * r) / 2, 0, ah * r, ah);
}

std::optional<QPointF> SessionViewState::toFrac(QPointF p, QSizeF frame, QSizeF area, double pixelScale)
{
    const QRectF r = videoRect(frame, area, pixelScale);
    const double x = (p.x() - r.x()) / r.width();
    const double y = (p.y() - r.y()) / r.height();
    // NaN (a zero-size area) fails every comparison below, so test for inclusion.
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1))
        return std::nullopt;
    return QPointF(x, y);
}

void SessionViewState::move(QPointF position)
{
    if (const auto f = toFrac(position, frameSize(), m_areaSize, pixelScale()); f && m_session)
        m_session->sendMove(f->x(), f->y());
}

void SessionViewState::onPress(QPointF position, Qt::MouseButtons buttons, const std::function<void()> &requestFocus)
{
    if (requestFocus)
        requestFocus();
    if (!toFrac(position, frameSize(), m_areaSize, pixelScale()))
        return;
    move(position);
    m_pressedButton = buttons == Qt::RightButton ? QStringLiteral("right") : QStringLiteral("left");
    if (!m_session)
        return;
    m_session->sendDown(m_pressedButton);
    if (!m_buttonsDown.contains(m_pressedButton))
        m_buttonsDown << m_pressedButton;
}

void SessionViewState::onRelease(Qt::MouseButtons stillHeld)
{
    if (m_buttonsDown.removeOne(m_pressedButton) && m_session)
        m_session->sendUp(m_pressedButton);
    if (stillHeld == Qt::NoButton)
        releaseButtons();
}

void SessionViewState::releaseButtons()
{
    const QStringList down = std::exchange(m_buttonsDown, {});
    if (m_session)
        for (const QString &button : down)
            m_session->sendUp(button);
}

void SessionViewState::onScroll(double scrollDeltaY)
{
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

bool SessionViewState::onKey(const KeyInput &key)
{
    if (key.kind == KeyInput::Up)
        return false;
    const QStringList modifiers = mods();
    for (const auto &named : namedKeyLabels) {
        if (key.label == QLatin1String(named.label)) {
            if (m_session)
                m_session->sendKey(QLatin1String(named.name), modifiers);
            return true;
        }
    }
    if (key.text && key.text->size() == 1 && !isControlCode(key.text->at(0).unicode()) && !modifiers.contains(QStringLiteral("ctrl"))
        && !modifiers.contains(QStringLiteral("alt"))) {
        if (m_session)
            m_session->sendType(*key.text);
        return true;
    }
    if (key.label.size() == 1) {
        if (m_session)
            m_session->sendKey(key.label.toLower(), modifiers);
        return true;
    }
    return false;
}

QString SessionViewState::keyLabel(const QKeyEvent &event)
{
    return keyLabel(event.key(), event.modifiers(), kestrove::baseLevelCharacter(event));
}

QString SessionViewState::keyLabel(int qtKey, Qt::KeyboardModifiers modifiers, char32_t baseCharacter)
{
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("Enter");
    case Qt::Key_Backspace: return QStringLiteral("Backspace");
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return QStringLiteral("Tab");
    case Qt::Key_Escape: return QStringLiteral("Escape");
    case Qt::Key_Delete: return QStringLiteral("Delete");
    case Qt::Key_Up: return QStringLiteral("Arrow Up");
    case Qt::Key_Down: return QStringLiteral("Arrow Down");
    case Qt::Key_Left: return QStringLiteral("Arrow Left");
    case Qt::Key_Right: return QStringLiteral("Arrow Right");
    case Qt::Key_Home: return QStringLiteral("Home");
    case Qt::Key_End: return QStringLiteral("End");
    case Qt::Key_PageUp: return QStringLiteral("Page Up");
    case Qt::Key_PageDown: return QStringLiteral("Page Down");
    case Qt::Key_Shift: return QStringLiteral("Shift");
    case Qt::Key_Control: return QStringLiteral("Control");
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return QStringLiteral("Alt");
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return QStringLiteral("Meta");
    case Qt::Key_unknown:
    case 0: return {};
    default: break;
    }
    if (qtKey >= Qt::Key_Space && qtKey <= 0xffff && !isControlCode(char32_t(qtKey))) {
        if (modifiers & Qt::KeypadModifier)
            return QStringLiteral("Numpad ") + QString(QChar(char16_t(qtKey))).toUpper();
        // The key's own character, not the one Shift or AltGr made of it (Shift+1 is still "1").
        if (baseCharacter && !isControlCode(baseCharacter))
            return QString::fromUcs4(&baseCharacter, 1).toUpper();
        return QString(QChar(char16_t(qtKey))).toUpper();
    }
    if (qtKey > 0xffff && qtKey < 0x01000000) {
        const char32_t c = char32_t(qtKey);
        return QString::fromUcs4(&c, 1).toUpper(); // two UTF-16 units: judged as a longer label
    }
    const QString name = QKeySequence(qtKey).toString(QKeySequence::PortableText);
    return name.size() > 1 ? name : QStringLiteral("Unidentified");
}

std::optional<QString> SessionViewState::vkToKey(int vk)
{
    if (vk == 32)
        return QStringLiteral("Space");
    if (vk >= 65 && vk <= 90)
        return QString(QChar(u'a' + (vk - 65)));
    if (vk >= 48 && vk <= 57)
        return QString(QChar(u'0' + (vk - 48)));
    for (const auto &[code, name] : virtualKeyNames)
        if (code == vk)
            return QLatin1String(name);
    return std::nullopt;
}

void SessionViewState::onSysKey(const QString &kind, int vk, bool shift, bool ctrl, bool alt)
{
    if (!m_session)
        return;
    if (kind == u"winTap") {
        m_session->sendCombo(QStringLiteral("winpress"));
    } else if (kind == u"winCombo") {
        for (const auto &[code, name] : winComboNames) {
            if (code == vk) {
                m_session->sendCombo(QLatin1String(name));
                return;
            }
        }
        const auto key = vkToKey(vk);
        if (!key)
            return;
        QStringList modifiers{QStringLiteral("meta")};
        if (shift)
            modifiers << QStringLiteral("shift");
        if (ctrl)
            modifiers << QStringLiteral("ctrl");
        if (alt)
            modifiers << QStringLiteral("alt");
        m_session->sendKey(*key, modifiers);
    } else if (kind == u"sysKey") {
        if (vk == 9) {
            m_session->sendCombo(QStringLiteral("alttab"));
        } else if (vk == 27) {
            QStringList modifiers;
            if (alt)
                modifiers << QStringLiteral("alt");
            if (ctrl)
                modifiers << QStringLiteral("ctrl");
            m_session->sendKey(QStringLiteral("Escape"), modifiers);
        }
    }
}
