import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A one-line text field in a rounded outline with its label set into the top edge (the
// Material style of this Qt draws only an underline and has no floating label).
// Everything else (text, echoMode, inputMethodHints, accepted) is the TextField's own.
TextField {
    id: field
    property string label
    property string hint
    // What the label sits on, so the outline seems to pass behind it.
    property color surfaceColor: "#0B0E14"

    placeholderText: hint
    passwordCharacter: "\u2022"
    selectByMouse: true
    leftPadding: 14
    rightPadding: 14
    topPadding: 14
    bottomPadding: 14
    topInset: 0
    bottomInset: 0
    verticalAlignment: TextInput.AlignVCenter

    Accessible.name: label
    Accessible.description: hint

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 50
        radius: 6
        color: "transparent"
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? field.Material.accentColor
                    : (field.enabled && field.hovered) ? "#C9D1D9" : "#3A4354"

        Rectangle {
            x: 10
            y: -height / 2
            visible: field.label !== ""
            width: labelText.implicitWidth + 8
            height: labelText.implicitHeight
            color: field.surfaceColor

            Text {
                id: labelText
                anchors.centerIn: parent
                text: field.label
                font.family: field.font.family
                font.pixelSize: 12
                color: field.activeFocus ? field.Material.accentColor : "#8B949E"
                Accessible.ignored: true
            }
        }
    }
}
