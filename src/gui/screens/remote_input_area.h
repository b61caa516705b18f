/*
 * Takes mouse, hover, wheel and key events as a Qt Quick item and passes them to a
 * SessionViewState, along with the item's size and the window's device pixel ratio. Without a
 * state, pointer events are still accepted but go nowhere, and key presses are ignored.
 */
#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

#include "gui/screens/session_view.h"

// The remote screen's input layers: the pointer handlers and the focus region that passes
// every key event to the session screen's key handler.
class RemoteInputArea : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionViewState *viewState READ viewState WRITE setViewState NOTIFY viewStateChanged)

public:
    explicit RemoteInputArea(QQuickItem *parent = nullptr);

    SessionViewState *viewState() const { return m_state; }
    void setViewState(SessionViewState *state);

signals:
    void viewStateChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseUngrabEvent() override;
    void focusOutEvent(QFocusEvent *event) override;
    void hoverEnterEvent(QHoverEvent *event) override;
    void hoverMoveEvent(QHoverEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    // Turns null when the state is destroyed, which is why the handlers test it before use.
    QPointer<SessionViewState> m_state;
    // Starts outside the item so that the first hover counts as a movement.
    QPointF m_lastHover{-1, -1};
    QSizeF m_lastHoverSize;
};
