import QtQuick

// The keyboard focus ring: a light outline just outside the item it is laid over.
Rectangle {
    property real inset: -3
    anchors.fill: parent
    anchors.margins: inset
    z: 10
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: "#9CC1FF"
    Accessible.ignored: true
}
