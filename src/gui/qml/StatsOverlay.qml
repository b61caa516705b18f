import QtQuick
import QtQuick.Controls
import Kestrove

// The session's figures, refreshed once a second while shown; nothing is measured otherwise
// (the overlay exists only while it is shown).
Rectangle {
    id: overlay
    objectName: "statsOverlay"
    property ViewerSession session
    property Item view

    SessionStats {
        id: stats
        session: overlay.session
        view: overlay.view
        // Only a connection with media up has figures to give.
        active: overlay.session !== null && overlay.session.mediaUp
    }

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
        spacing: 2
        Repeater {
            model: stats.lines.length > 0 ? stats.lines : ["Measuring\u2026"]
            Label {
                objectName: "statsLine"
                text: modelData
                font.family: "monospace"
                font.pixelSize: 12
                color: "#E6EDF3"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
