import QtQuick
import QtQuick.Controls
import Kestrove

// Placeholder until the session screen lands.
Item {
    id: screen
    objectName: "sessionView"
    property ViewerSession session
    signal disconnect()

    Label { anchors.centerIn: parent; text: screen.session ? screen.session.status : "" }
}
