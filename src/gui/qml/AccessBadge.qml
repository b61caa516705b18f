import QtQuick
import QtQuick.Controls
import Kestrove

// Where access to the host stands, as a coloured dot and a short text that stay while the
// session's status text moves on. Readers of the screen hear it as "Access: …".
Rectangle {
    id: badge
    objectName: "accessBadge"
    property int access: ViewerSession.None

    readonly property var info: ({
        [ViewerSession.Checking]: ["Checking access\u2026", "#8B949E"],
        [ViewerSession.WaitingApproval]: ["Waiting for approval", "#E3B341"],
        [ViewerSession.WrongPassword]: ["Wrong password", "#F85149"],
        [ViewerSession.UnattendedRefused]: ["Unattended refused \u2014 waiting for approval", "#E3B341"],
        [ViewerSession.Denied]: ["Access denied", "#F85149"],
        [ViewerSession.ViewOnly]: ["View only", "#58A6FF"],
        [ViewerSession.InControl]: ["In control", "#3FB950"],
    })[access] || ["", "transparent"]
    readonly property string text: info[0]

    visible: text !== ""
    implicitHeight: 26
    implicitWidth: Math.ceil(label.implicitWidth) + 32
    radius: height / 2
    color: "#1A2030"
    border.color: Qt.darker(info[1], 1.8)
    Accessible.role: Accessible.StaticText
    Accessible.name: "Access: " + text

    Rectangle {
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 8
        height: 8
        radius: 4
        color: badge.info[1]
    }
    Label {
        id: label
        objectName: "accessText"
        x: 24
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        text: badge.text
        elide: Text.ElideRight
        font.pixelSize: 12
        color: "#E6EDF3"
        Accessible.ignored: true
    }
}
