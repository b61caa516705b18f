import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Kestrove

// Sign-in with email and password, or with Google through the system browser.
Item {
    id: screen
    objectName: "loginScreen"
    property KestroveApi api
    signal signedIn()

    LoginScreenState {
        id: loginState
        objectName: "loginState"
        api: screen.api
        onSignedIn: screen.signedIn()
    }

    function submit() { loginState.submit(emailField.text, passwordField.text) }

    Component.onCompleted: emailField.forceActiveFocus()

    // A keyboard user who started the browser sign-in keeps a focused control: Cancel while
    // it waits, the Google button again once the run has ended, unless they moved on.
    property bool googleByKeyboard: false
    property bool returnToGoogle: false
    function maybeReturnToGoogle() {
        if (returnToGoogle && googleButton.enabled && !loginState.waitingForBrowser) {
            returnToGoogle = false
            googleButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    Connections {
        target: loginState
        function onWaitingForBrowserChanged() {
            if (loginState.waitingForBrowser && screen.googleByKeyboard)
                cancelButton.forceActiveFocus(Qt.TabFocusReason)
            screen.googleByKeyboard = false
            screen.maybeReturnToGoogle()
        }
    }

    Card {
        title: "Sign in to Kestrove"

        PushButton {
            id: googleButton
            objectName: "googleButton"
            text: "Continue with Google"
            flat: true
            enabled: !loginState.busy
            font.capitalization: Font.MixedCase
            onClicked: {
                screen.googleByKeyboard = visualFocus
                loginState.google()
            }
            onEnabledChanged: screen.maybeReturnToGoogle()

            contentItem: Item {
                implicitWidth: googleLabel.implicitWidth
                implicitHeight: googleLabel.implicitHeight

                Label {
                    id: googleLabel
                    objectName: "googleLabel"
                    anchors.centerIn: parent
                    visible: !loginState.googleBusy
                    text: googleButton.text
                    font: googleButton.font
                    color: googleButton.enabled ? googleButton.Material.foreground : googleButton.Material.hintTextColor
                }
                BusyIndicator {
                    objectName: "googleBusy"
                    anchors.centerIn: parent
                    implicitWidth: 18
                    implicitHeight: 18
                    padding: 0
                    running: loginState.googleBusy
                    visible: running
                }
            }

            background: Rectangle {
                implicitWidth: 64
                implicitHeight: googleButton.Material.buttonHeight
                radius: 4
                color: "transparent"
                border.width: 1
                border.color: googleButton.enabled ? "#4A5466" : "#2A303B"

                Ripple {
                    clipRadius: 4
                    width: parent.width
                    height: parent.height
                    pressed: googleButton.pressed
                    anchor: googleButton
                    active: googleButton.enabled && (googleButton.down || googleButton.visualFocus || googleButton.hovered)
                    color: googleButton.Material.rippleColor
                }
            }
        }

        RowLayout {
            objectName: "browserWait"
            visible: loginState.waitingForBrowser
            spacing: 8

            Label {
                objectName: "browserWaitLine"
                Layout.fillWidth: true
                text: "Finish signing in in your browser\u2026"
                color: "#C9D1D9"
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Accessible.ignored: !loginState.waitingForBrowser
            }
            PushButton {
                id: cancelButton
                objectName: "cancelGoogleButton"
                text: "Cancel"
                flat: true
                focusPolicy: Qt.TabFocus
                Accessible.ignored: !loginState.waitingForBrowser
                font.capitalization: Font.MixedCase
                onClicked: loginState.cancelGoogle()
                onActiveFocusChanged: if (activeFocus) screen.returnToGoogle = true
            }
        }

        RowLayout {
            objectName: "orSeparator"
            spacing: 12
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#30363D" }
            Label {
                objectName: "orLabel"
                text: "or"
                color: "#8B949E"
                font.pixelSize: 13
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#30363D" }
        }

        OutlinedTextField {
            id: emailField
            objectName: "emailField"
            label: "Email"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            onAccepted: screen.submit()
            onActiveFocusChanged: if (activeFocus) screen.returnToGoogle = false
        }

        OutlinedTextField {
            id: passwordField
            objectName: "passwordField"
            label: "Password"
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onAccepted: screen.submit()
            onActiveFocusChanged: if (activeFocus) screen.returnToGoogle = false
        }

        Label {
            objectName: "errorLine"
            visible: loginState.hasError
            Accessible.ignored: !visible
            text: loginState.error
            color: "#FF6B6B"
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        PushButton {
            id: signInButton
            objectName: "signInButton"
            text: "Sign in"
            highlighted: true
            enabled: !loginState.busy
            font.capitalization: Font.MixedCase
            onClicked: screen.submit()
            onActiveFocusChanged: if (activeFocus) screen.returnToGoogle = false

            contentItem: Item {
                implicitWidth: signInLabel.implicitWidth
                implicitHeight: signInLabel.implicitHeight

                Label {
                    id: signInLabel
                    objectName: "signInLabel"
                    anchors.centerIn: parent
                    visible: !signInBusy.visible
                    text: signInButton.text
                    font: signInButton.font
                    color: signInButton.Material.primaryHighlightedTextColor
                }
                BusyIndicator {
                    id: signInBusy
                    objectName: "signInBusy"
                    anchors.centerIn: parent
                    implicitWidth: 18
                    implicitHeight: 18
                    padding: 0
                    running: loginState.busy && !loginState.googleBusy
                    visible: running
                }
            }
        }
    }
}
