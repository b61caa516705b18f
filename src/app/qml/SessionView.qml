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
    Component.onDestruction: sessionViewState.end()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "toolbar"
            Layout.fillWidth: true
            implicitHeight: 52
            color: "#11151F"

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 12
                spacing: 14

                Label {
                    objectName: "toolbarStatus"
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
                    color: "#6B7688"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { Layout.fillWidth: true }
                PushButton {
                    objectName: "requestControlButton"
                    text: "Request Control"
                    flat: true
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.NoFocus
                    onClicked: if (screen.session) screen.session.requestControl()
                }
                PushButton {
                    objectName: "ctrlAltDelButton"
                    text: "Ctrl+Alt+Del"
                    flat: true
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.NoFocus
                    onClicked: if (screen.session) screen.session.sendCtrlAltDel()
                }
                PushButton {
                    objectName: "disconnectButton"
                    text: "Disconnect"
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.NoFocus
                    highlighted: false
                    Material.background: "#24324A"
                    Material.foreground: "#D6E2FF"
                    Material.elevation: 0
                    onClicked: screen.disconnect()
                }
            }
        }

        Item {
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
                anchors.fill: parent
                active: screen.session !== null && screen.session.hasVideo
                sourceComponent: remoteScreen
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
