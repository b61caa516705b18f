#include "gui/screens/remote_input_area.h"

#include "gui/screens/session_view.h"

#include <QQuickWindow>

RemoteInputArea::RemoteInputArea(QQuickItem *parent) : QQuickItem(parent)
{
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setFlag(ItemIsFocusScope, false);
    setActiveFocusOnTab(true);
}

void RemoteInputArea::setViewState(SessionViewState *state)
{
    if (m_state == state)
        return;
    m_state = state;
    if (m_state) {
        m_state->setAreaSize(size());
        if (window())
            m_state->setDevicePixelRatio(window()->effectiveDevicePixelRatio());
    }
    emit viewStateChanged();
}

void RemoteInputArea::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (m_state)
        m_state->setAreaSize(newGeometry.size());
}

void RemoteInputArea::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (m_state && (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) && window())
        m_state->setDevicePixelRatio(window()->effectiveDevicePixelRatio());
}

void RemoteInputArea::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (m_state)
        m_state->onPress(event->position(), event->buttons(), [this] { forceActiveFocus(Qt::MouseFocusReason); });
}

void RemoteInputArea::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (m_state)
        m_state->move(event->position());
}

void RemoteInputArea::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (m_state)
        m_state->onRelease(event->buttons());
}

// A pop-up or another item took the pointer: no release will come here.
void RemoteInputArea::mouseUngrabEvent()
{
    if (m_state)
        m_state->releaseButtons();
}

// Focus moved away or the window was deactivated while a button was held.
void RemoteInputArea::focusOutEvent(QFocusEvent *event)
{
    QQuickItem::focusOutEvent(event);
    if (m_state)
        m_state->releaseButtons();
}

// The position where the pointer comes in is a movement like any other.
void RemoteInputArea::hoverEnterEvent(QHoverEvent *event)
{
    hoverMoveEvent(event);
}

void RemoteInputArea::hoverMoveEvent(QHoverEvent *event)
{
    event->accept();
    // Qt Quick repeats the last hover position whenever the scene redraws (each video frame):
    // only a pointer that moved over the area is a movement.
    if (event->position() == m_lastHover && size() == m_lastHoverSize)
        return;
    m_lastHover = event->position();
    m_lastHoverSize = size();
    if (m_state)
        m_state->move(event->position());
}

void RemoteInputArea::wheelEvent(QWheelEvent *event)
{
    event->accept();
    // Qt's angle delta is positive when the wheel turns away from the user, i.e. toward the
    // start of the content: the opposite sign of a scroll delta.
    if (m_state)
        m_state->onScroll(-event->angleDelta().y());
}

void RemoteInputArea::keyPressEvent(QKeyEvent *event)
{
    if (!m_state) {
        event->ignore();
        return;
    }
    SessionViewState::KeyInput key;
    key.kind = event->isAutoRepeat() ? SessionViewState::KeyInput::Repeat : SessionViewState::KeyInput::Down;
    key.label = SessionViewState::keyLabel(*event);
    if (!event->text().isEmpty())
        key.text = event->text();
    event->setAccepted(m_state->onKey(key));
}

void RemoteInputArea::keyReleaseEvent(QKeyEvent *event)
{
    event->ignore();
}
