import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Asks before a long text is typed on the remote machine, showing how long it is.
Dialog {
    id: dialog
    property int length: 0
    signal typeConfirmed()
    signal declined()

    modal: true
    // A popup sits on the window's overlay, outside the screen's theme.
    Material.theme: Material.Dark
    background: Rectangle {
        color: "#161B26"
        border.color: "#2A3345"
        radius: 12
    }
    Overlay.modal: Rectangle { color: "#99000000" }
    header: Label {
        text: dialog.title
        leftPadding: 24
        rightPadding: 24
        topPadding: 20
        font.pixelSize: 18
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    title: "Type a long text?"
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 32 : 420)
    closePolicy: Popup.CloseOnEscape
    onOpened: typeButton.forceActiveFocus(Qt.OtherFocusReason)
    onLengthChanged: length > 0 ? open() : close()
    // Closed any way while a text still waits (Escape): not typed.
    onClosed: if (length > 0) dialog.declined()

    Label {
        objectName: "pasteConfirmText"
        width: parent.width
        wrapMode: Text.Wrap
        text: "The clipboard holds " + Number(dialog.length).toLocaleString(Qt.locale(), "f", 0)
              + " characters. Type them all on the remote machine?"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    footer: RowLayout {
        spacing: 12
        Item { Layout.fillWidth: true }
        PushButton {
            id: typeButton
            objectName: "pasteConfirmTypeButton"
            text: "Type"
            highlighted: true
            font.capitalization: Font.MixedCase
            KeyNavigation.tab: declineButton
            onClicked: dialog.typeConfirmed()
        }
        PushButton {
            id: declineButton
            objectName: "pasteConfirmCancelButton"
            text: "Cancel"
            flat: true
            font.capitalization: Font.MixedCase
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            KeyNavigation.tab: typeButton
            onClicked: dialog.declined()
        }
    }
}
