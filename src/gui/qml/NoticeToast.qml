import QtQuick
import QtQuick.Controls

// A short message over the bottom of the remote area that goes away by itself.
Rectangle {
    id: toast
    function show(message) {
        label.text = message
        hide.restart()
    }
    readonly property string text: hide.running ? label.text : ""

    visible: hide.running
    width: label.implicitWidth + 32
    height: label.implicitHeight + 20
    radius: 8
    color: "#E6161B26"
    border.color: "#2A3345"

    Label {
        id: label
        anchors.centerIn: parent
        color: "#D6E2FF"
        font.pixelSize: 13
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Timer {
        id: hide
        interval: 3500
    }
}
