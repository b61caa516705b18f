import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The system key combinations a desktop that keeps its own system keys never lets through,
// sent as the host's named combinations.
PushButton {
    id: button
    signal sendCombo(string name)
    property bool compact: false

    text: (compact ? "Keys" : "Send keys") + " \u25BE"
    flat: true
    font.capitalization: Font.MixedCase
    focusPolicy: Qt.TabFocus
    leftPadding: compact ? 4 : 10
    rightPadding: compact ? 4 : 10
    implicitWidth: compact ? implicitContentWidth + leftPadding + rightPadding
                           : Math.max(64, implicitContentWidth + leftPadding + rightPadding)
    Accessible.name: "Send keys"
    Accessible.description: "Send a system key combination to the remote machine"
    onClicked: menu.opened ? menu.close() : menu.popup(button, 0, button.height)

    component ComboItem: MenuItem {
        property string combo
        objectName: "sendKey_" + combo
        font.capitalization: Font.MixedCase
        onTriggered: button.sendCombo(combo)
        // Qt 6.4's AT-SPI press action reports success without triggering.
        Accessible.onPressAction: if (enabled) { triggered(); menu.close() }
    }

    Menu {
        id: menu
        objectName: "sendKeysMenu"
        // Opened by keyboard, the arrows start from the first entry, not the last one used.
        onOpened: currentIndex = 0
        Material.theme: Material.Dark
        // Opaque, like the screen's other overlays: the picture must not show through.
        background: Rectangle {
            implicitWidth: 200
            color: "#161B26"
            border.color: "#2A3345"
            radius: 4
        }
        ComboItem { combo: "winpress"; text: "Windows key" }
        ComboItem { combo: "winl"; text: "Win+L \u2014 lock" }
        ComboItem { combo: "winr"; text: "Win+R \u2014 run" }
        ComboItem { combo: "wine"; text: "Win+E \u2014 files" }
        ComboItem { combo: "wind"; text: "Win+D \u2014 desktop" }
        ComboItem { combo: "alttab"; text: "Alt+Tab" }
    }
}
