import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrove

// One running session: the toolbar, then the remote area (status text until video arrives,
// then the remote screen with its input layers).
Item {
    id: screen
    objectName: "sessionView"
    property ViewerSession session
    signal disconnect()

    readonly property VideoRenderer renderer: session ? session.renderer : null

    SessionViewState {
        id: sessionViewState
        session: screen.session
    }
    Component.onCompleted: sessionViewState.start()

    // Chords of the viewer itself: the shortcut map takes them before the remote screen's key
    // handler sees the key, so they never reach the host. The toolbar is otherwise out of
    // reach, since the remote screen sends Tab on.
    Shortcut {
        objectName: "disconnectShortcut"
        sequence: "Ctrl+Alt+Shift+Q"
        onActivated: screen.disconnect()
    }
    Shortcut {
        objectName: "toolbarShortcut"
        sequence: "Ctrl+Alt+Shift+T"
        onActivated: requestControlButton.forceActiveFocus(Qt.ShortcutFocusReason)
    }
    property bool keyboardReturned: false
    function focusRemote() {
        keyboardReturned = true
        if (remoteLoader.item)
            remoteLoader.item.forceActiveFocus(Qt.OtherFocusReason)
        else
            remoteArea.forceActiveFocus(Qt.OtherFocusReason)
    }
    Component.onDestruction: sessionViewState.end()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: toolbar
            objectName: "toolbar"
            Layout.fillWidth: true
            implicitHeight: 52
            color: "#11151F"
            Keys.onEscapePressed: screen.focusRemote()

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 12
                spacing: 14

                Label {
                    objectName: "toolbarStatus"
                    // Gives way before the buttons do: a long status is cut short with an ellipsis.
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    elide: Text.ElideRight
                    text: screen.session ? screen.session.status : ""
                    font.pixelSize: 13
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    objectName: "frameSizeLabel"
                    readonly property size frame: screen.renderer ? screen.renderer.frameSize : Qt.size(0, 0)
                    text: "v0.4 \u00B7 " + Math.trunc(frame.width) + "\u00D7" + Math.trunc(frame.height)
                    font.pixelSize: 11
                    color: "#8B949E"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { Layout.fillWidth: true }
                PushButton {
                    id: requestControlButton
                    objectName: "requestControlButton"
                    text: "Request Control"
                    flat: true
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.TabFocus
                    KeyNavigation.tab: ctrlAltDelButton
                    KeyNavigation.backtab: disconnectButton
                    onClicked: if (screen.session) screen.session.requestControl()
                }
                PushButton {
                    id: ctrlAltDelButton
                    objectName: "ctrlAltDelButton"
                    text: "Ctrl+Alt+Del"
                    flat: true
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.TabFocus
                    KeyNavigation.tab: disconnectButton
                    KeyNavigation.backtab: requestControlButton
                    onClicked: if (screen.session) screen.session.sendCtrlAltDel()
                }
                PushButton {
                    id: disconnectButton
                    objectName: "disconnectButton"
                    text: "Disconnect"
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.TabFocus
                    highlighted: false
                    Material.background: "#24324A"
                    Material.foreground: "#D6E2FF"
                    Material.elevation: 0
                    KeyNavigation.tab: requestControlButton
                    KeyNavigation.backtab: ctrlAltDelButton
                    onClicked: screen.disconnect()
                }
            }
        }

        Item {
            id: remoteArea
            objectName: "remoteArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            Label {
                objectName: "remoteStatus"
                anchors.centerIn: parent
                visible: !(screen.session && screen.session.hasVideo)
                text: screen.session ? screen.session.status : ""
                Accessible.ignored: !visible
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Loader {
                id: remoteLoader
                anchors.fill: parent
                active: screen.session !== null && screen.session.hasVideo
                sourceComponent: remoteScreen
            }

            // Shown once the keyboard has been used to leave and return: where keys now go.
            FocusRing {
                objectName: "remoteFocusRing"
                inset: 1
                radius: 0
                visible: screen.keyboardReturned
                         && (remoteLoader.item ? remoteLoader.item.activeFocus : remoteArea.activeFocus)
            }
        }
    }

    Component {
        id: imageVideo
        VideoView {
            objectName: "videoOutput"
            renderer: screen.renderer
        }
    }

    Component {
        id: remoteScreen

        RemoteInputArea {
            objectName: "remoteScreen"
            viewState: sessionViewState
            Accessible.role: Accessible.Canvas
            Accessible.name: "Remote screen"
            Accessible.focusable: true

            Loader {
                anchors.fill: parent
                active: !VideoPath.usesSink
                sourceComponent: imageVideo
            }
            // Loaded by URL so that the multimedia module is loaded only on this path.
            Loader {
                anchors.fill: parent
                active: VideoPath.usesSink
                source: "GpuVideoOutput.qml"
                onLoaded: item.renderer = Qt.binding(() => screen.renderer)
            }

            Component.onCompleted: forceActiveFocus()
        }
    }
}
