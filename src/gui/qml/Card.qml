import QtQuick
import QtQuick.Controls

// The centred card of the sign-in and connect screens: a title, an optional subtitle and
// a column of controls, each stretched to the card's width.
Item {
    id: card
    property string title
    property var subtitle: undefined
    default property alias children_: column.data
    readonly property bool hasSubtitle: subtitle !== undefined && subtitle !== null

    anchors.centerIn: parent
    width: Math.min(380, parent ? parent.width : 380)
    height: heading.height + column.anchors.topMargin + column.height

    Column {
        id: heading
        width: parent.width
        spacing: 6
        Label {
            objectName: "cardTitle"
            width: parent.width
            text: card.title
            font.pixelSize: 24
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "cardSubtitle"
            width: parent.width
            visible: card.hasSubtitle
            Accessible.ignored: !visible
            text: card.hasSubtitle ? card.subtitle : ""
            font.pixelSize: 13
            color: "#8B949E"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    Column {
        id: column
        anchors.top: heading.bottom
        anchors.topMargin: 20
        width: parent.width
        spacing: 12
        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(() => column.width)
        }
    }
}
