import QtQuick
import QtQuick.Controls
import Kestrove

// The session's figures, once a second, while shown.
Rectangle {
    id: overlay
    objectName: "statsOverlay"
    property ViewerSession session
    property Item view

    implicitWidth: column.implicitWidth + 24
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: "#D90B0E14"
    border.color: "#2A3345"
    Accessible.role: Accessible.Pane
    Accessible.name: "Statistics"

    Column {
        id: column
        x: 12
        y: 10
        Label {
            text: "Statistics"
            font.family: "monospace"
            font.pixelSize: 12
        }
    }
}
