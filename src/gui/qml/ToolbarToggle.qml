import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A toolbar button that shows an on/off state, drawn as a small glyph (or a short text), with
// its action and shortcut in a tool tip. `on` is the state it switches, which the user of the
// button changes in onClicked; `checked` follows `on`, also when the state changes elsewhere
// (a shortcut) or refuses a click. Checkable, so that assistive technology reads it as a check
// box with its state. The glyphs are plain shapes so that they stay sharp at any scale and need
// no image plugin.
PushButton {
    id: toggle
    // "fullscreen", "keyboard", "stats", or empty for `text`
    property string glyph
    // Drawn struck through: the keyboard when keys are not captured.
    property bool struck: false
    property string tip
    property bool on: false
    readonly property color ink: checked ? "#D6E2FF" : "#A9B4C6"

    checkable: true
    checked: on
    onOnChanged: checked = on
    onToggled: Qt.callLater(() => { toggle.checked = toggle.on })
    flat: true
    focusPolicy: Qt.TabFocus
    implicitWidth: 40
    leftPadding: 6
    rightPadding: 6
    font.capitalization: Font.MixedCase
    font.pixelSize: 13
    font.bold: true
    Material.foreground: ink
    background: Rectangle {
        implicitWidth: 40
        implicitHeight: 36
        radius: 4
        color: toggle.checked ? "#24324A" : toggle.hovered ? "#1A2232" : "transparent"
    }
    Accessible.description: tip
    Accessible.onToggleAction: if (enabled) clicked()

    ToolTip.visible: hovered || visualFocus
    ToolTip.delay: 500
    ToolTip.text: tip

    contentItem: Item {
        implicitWidth: toggle.glyph === "" ? label.implicitWidth : 20
        implicitHeight: 20

        Label {
            id: label
            anchors.centerIn: parent
            visible: toggle.glyph === ""
            text: toggle.text
            font: toggle.font
            color: toggle.ink
        }

        // Four corners: pointing out to enter full screen, in to leave it.
        Repeater {
            model: toggle.glyph === "fullscreen" ? 4 : 0
            Item {
                readonly property bool atRight: index % 2 === 1
                readonly property bool atBottom: index >= 2
                readonly property bool inward: toggle.checked
                width: 7
                height: 7
                x: inward ? (atRight ? 11 : 2) : (atRight ? 13 : 0)
                y: inward ? (atBottom ? 11 : 2) : (atBottom ? 13 : 0)
                Rectangle {
                    width: 7
                    height: 2
                    color: toggle.ink
                    y: (parent.atBottom !== parent.inward) ? 5 : 0
                }
                Rectangle {
                    width: 2
                    height: 7
                    color: toggle.ink
                    x: (parent.atRight !== parent.inward) ? 5 : 0
                }
            }
        }

        // A keyboard: outline, two rows of keys and a space bar.
        Item {
            visible: toggle.glyph === "keyboard"
            anchors.fill: parent
            Rectangle {
                x: 0; y: 4; width: 20; height: 13
                radius: 2
                color: "transparent"
                border.color: toggle.ink
                border.width: 2
            }
            Repeater {
                model: 8
                Rectangle {
                    x: 4 + (index % 4) * 3.5
                    y: index < 4 ? 7.5 : 10.5
                    width: 2; height: 2
                    color: toggle.ink
                }
            }
            Rectangle { x: 6; y: 13.5; width: 8; height: 1.5; color: toggle.ink }
            Rectangle {
                visible: toggle.struck
                anchors.centerIn: parent
                width: 26; height: 2
                rotation: -40
                color: "#F85149"
                antialiasing: true
            }
        }

        // Three bars.
        Item {
            visible: toggle.glyph === "stats"
            anchors.centerIn: parent
            width: 18
            height: 17
            Repeater {
                model: [7, 12, 17]
                Rectangle {
                    x: index * 7
                    y: 17 - modelData
                    width: 4
                    height: modelData
                    color: toggle.ink
                }
            }
        }
    }
}
