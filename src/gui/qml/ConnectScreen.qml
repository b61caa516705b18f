import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrove

// A Device ID, optionally an unattended password, and Connect.
Item {
    id: screen
    objectName: "connectScreen"
    property KestroveApi api
    signal connected(var session)

    ConnectScreenState {
        id: connectState
        objectName: "connectState"
        api: screen.api
        deviceId: deviceIdField.text
        password: passwordField.text
        onConnected: (session) => screen.connected(session)
    }

    // Enter in a field does what the Connect button does, and only when it could be pressed.
    function submit() { if (connectButton.enabled) connectState.connectToHost() }

    Component.onCompleted: deviceIdField.forceActiveFocus()

    Card {
        title: "Connect to a machine"
        subtitle: screen.api && screen.api.accountEmail !== "" ? screen.api.accountEmail : undefined

        OutlinedTextField {
            id: deviceIdField
            objectName: "deviceIdField"
            label: "Device ID"
            hint: "e.g. 596465315"
            inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoPredictiveText
            onAccepted: screen.submit()
        }

        // The title and a switch, rather than a SwitchDelegate: Qt 6.4 publishes a delegate as a
        // list item that is neither checkable nor checked, so a screen reader could not tell
        // whether it is on.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                text: unattendedSwitch.Accessible.name
                Layout.fillWidth: true
                Layout.leftMargin: 2
                Accessible.ignored: true
                TapHandler {
                    onTapped: unattendedSwitch.flip()
                }
            }
            Switch {
                id: unattendedSwitch
                objectName: "unattendedSwitch"
                checked: connectState.unattended
                onToggled: connectState.unattended = checked
                rightPadding: 0
                Accessible.name: "Unattended (password)"
                Accessible.onPressAction: flip()
                Accessible.onToggleAction: flip()

                // The software renderer cannot run the style's shadow effect and would leave
                // the switch without its handle.
                Binding {
                    target: unattendedSwitch.indicator ? unattendedSwitch.indicator.handle : null
                    property: "layer.enabled"
                    value: false
                    when: unattendedSwitch.GraphicsInfo.api === GraphicsInfo.Software
                }
                FocusRing {
                    objectName: "focusRing"
                    parent: unattendedSwitch.indicator
                    inset: -4
                    radius: height / 2
                    visible: unattendedSwitch.visualFocus
                }

                function flip() {
                    if (!enabled)
                        return
                    toggle()
                    toggled()
                }
            }
        }

        OutlinedTextField {
            id: passwordField
            objectName: "unattendedPasswordField"
            visible: connectState.unattended
            Accessible.ignored: !visible
            label: "Unattended password"
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onAccepted: screen.submit()
        }

        Label {
            objectName: "errorLine"
            visible: connectState.hasError
            Accessible.ignored: !visible
            text: connectState.error
            color: "#FF6B6B"
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        PushButton {
            id: connectButton
            objectName: "connectButton"
            text: "Connect"
            highlighted: true
            enabled: !connectState.busy
            font.capitalization: Font.MixedCase
            onClicked: connectState.connectToHost()

            contentItem: Item {
                implicitWidth: connectLabel.implicitWidth
                implicitHeight: connectLabel.implicitHeight

                Label {
                    id: connectLabel
                    anchors.centerIn: parent
                    visible: !connectState.busy
                    text: connectButton.text
                    font: connectButton.font
                    color: connectButton.Material.primaryHighlightedTextColor
                }
                BusyIndicator {
                    objectName: "connectBusy"
                    anchors.centerIn: parent
                    implicitWidth: 18
                    implicitHeight: 18
                    padding: 0
                    running: connectState.busy
                    visible: running
                }
            }
        }
    }
}
