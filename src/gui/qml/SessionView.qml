import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Kestrove

// One running session: the toolbar, then the remote area (status text until video arrives,
// then the remote screen with its input layers), and what is laid over it: where access
// stands, a hint when the machine does not answer, the lost-connection overlay and the
// statistics.
Item {
    id: screen
    objectName: "sessionView"
    property ViewerSession session
    // A reconnect under way and the last one's failure, from the shell.
    property bool reconnecting: false
    property string reconnectError: ""
    // How long a session may go without media before the hint that the machine does not answer.
    property alias noAnswerDelay: sessionViewState.noAnswerDelay
    signal disconnect()
    signal reconnect()

    readonly property VideoRenderer renderer: session ? session.renderer : null
    readonly property size frameSize: renderer ? renderer.frameSize : Qt.size(0, 0)
    readonly property bool pictureShown: frameSize.width > 0 && frameSize.height > 0
    readonly property bool fullScreen: Window.window !== null && Window.window.visibility === Window.FullScreen
    property bool statsShown: false
    // A narrow window: shorter labels and gaps, so that every tool keeps its place.
    readonly property bool compactToolbar: width < 1100
    // "596 465 315"
    readonly property string groupedDeviceId: session && session.deviceId.length === 9
        ? session.deviceId.slice(0, 3) + " " + session.deviceId.slice(3, 6) + " " + session.deviceId.slice(6)
        : (session ? session.deviceId : "")

    SessionViewState {
        id: sessionViewState
        session: screen.session
        remoteFocused: remoteLoader.item !== null && remoteLoader.item.activeFocus
    }
    SessionTools {
        id: sessionTools
        session: screen.session
        onNotice: (text) => noticeToast.show(text)
    }
    Component.onCompleted: sessionViewState.start()
    Component.onDestruction: sessionViewState.end()

    property int visibilityBeforeFullScreen: Window.Windowed
    function toggleFullScreen() {
        const w = Window.window
        if (!w)
            return
        if (w.visibility === Window.FullScreen) {
            w.visibility = visibilityBeforeFullScreen === Window.Maximized ? Window.Maximized : Window.Windowed
        } else {
            visibilityBeforeFullScreen = w.visibility
            w.visibility = Window.FullScreen
        }
    }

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
    Shortcut {
        objectName: "fullScreenShortcut"
        sequence: "F11"
        onActivated: screen.toggleFullScreen()
    }
    Shortcut {
        objectName: "keysShortcut"
        sequence: "Ctrl+Alt+Shift+Z"
        onActivated: sessionViewState.keysCaptured = !sessionViewState.keysCaptured
    }
    Shortcut {
        objectName: "pasteShortcut"
        sequence: "Ctrl+Alt+Shift+V"
        onActivated: sessionTools.paste()
    }
    Shortcut {
        objectName: "copyPictureShortcut"
        sequence: "Ctrl+Alt+Shift+C"
        onActivated: sessionTools.copyPicture()
    }
    Shortcut {
        objectName: "statsShortcut"
        sequence: "Ctrl+Alt+Shift+S"
        onActivated: screen.statsShown = !screen.statsShown
    }

    property bool keyboardReturned: false
    function focusRemote() {
        keyboardReturned = true
        if (remoteLoader.item)
            remoteLoader.item.forceActiveFocus(Qt.OtherFocusReason)
        else
            remoteArea.forceActiveFocus(Qt.OtherFocusReason)
    }

    // In full screen the toolbar slides away and comes back while the pointer is at the top
    // edge or on the toolbar, or the keyboard is in it.
    readonly property bool focusInToolbar: {
        for (let item = Window.activeFocusItem; item; item = item.parent)
            if (item === toolbar)
                return true
        return false
    }
    readonly property bool toolbarWanted: topEdgeHover.hovered || toolbarHover.hovered || focusInToolbar
    property bool toolbarRevealed: false
    onToolbarWantedChanged: {
        if (toolbarWanted) {
            toolbarRevealed = true
            toolbarHideDelay.stop()
        } else {
            toolbarHideDelay.restart()
        }
    }
    Timer {
        id: toolbarHideDelay
        interval: 700
        onTriggered: screen.toolbarRevealed = false
    }

    Rectangle {
        id: toolbar
        objectName: "toolbar"
        width: parent.width
        height: 52
        z: 3
        y: !screen.fullScreen || screen.toolbarRevealed ? 0 : -height
        visible: y > -height
        color: "#11151F"
        Keys.onEscapePressed: screen.focusRemote()
        Behavior on y { NumberAnimation { duration: 120 } }
        HoverHandler { id: toolbarHover }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 12
            spacing: screen.compactToolbar ? 4 : 12

            Label {
                objectName: "toolbarStatus"
                // Gives way before the buttons do: a long status is cut short with an ellipsis.
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.minimumWidth: Math.min(implicitWidth, 40)
                elide: Text.ElideRight
                text: screen.session ? screen.session.status : ""
                font.pixelSize: 13
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "frameSizeLabel"
                text: "v0.4 \u00B7 " + Math.trunc(screen.frameSize.width) + "\u00D7" + Math.trunc(screen.frameSize.height)
                font.pixelSize: 11
                color: "#8B949E"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AccessBadge {
                access: screen.session ? screen.session.access : ViewerSession.None
                // Shrinks, with an ellipsis, before the buttons do; never grows.
                Layout.fillWidth: true
                Layout.maximumWidth: Math.min(300, implicitWidth)
                Layout.minimumWidth: Math.min(implicitWidth, 26)
            }
            Item { Layout.fillWidth: true }
            PushButton {
                id: requestControlButton
                objectName: "requestControlButton"
                text: "Request Control"
                flat: true
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.TabFocus
                leftPadding: 10
                rightPadding: 10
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
                leftPadding: 10
                rightPadding: 10
                KeyNavigation.tab: sendKeysButton
                KeyNavigation.backtab: requestControlButton
                onClicked: if (screen.session) screen.session.sendCtrlAltDel()
            }
            SendKeysButton {
                id: sendKeysButton
                objectName: "sendKeysButton"
                compact: screen.compactToolbar
                KeyNavigation.tab: sessionTools.typing ? cancelTypingButton : pasteButton.enabled ? pasteButton : copyPictureButton
                KeyNavigation.backtab: ctrlAltDelButton
                onSendCombo: (name) => sessionTools.sendCombo(name)
            }
            PushButton {
                id: pasteButton
                objectName: "pasteButton"
                visible: !sessionTools.typing
                enabled: sessionTools.canPaste
                // Its whole name where the toolbar has room for it.
                text: screen.width >= 1280 ? "Paste as keystrokes" : "Paste"
                flat: true
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.TabFocus
                leftPadding: screen.compactToolbar ? 4 : 10
                rightPadding: screen.compactToolbar ? 4 : 10
                // Narrower than the style's 64 px minimum when space is short.
                implicitWidth: screen.compactToolbar ? implicitContentWidth + leftPadding + rightPadding
                                                     : Math.max(64, implicitContentWidth + leftPadding + rightPadding)
                Accessible.name: "Paste as keystrokes"
                Accessible.description: "Type the clipboard's text on the remote machine (Ctrl+Alt+Shift+V)"
                ToolTip.visible: hovered || visualFocus
                ToolTip.delay: 500
                ToolTip.text: "Paste as keystrokes (Ctrl+Alt+Shift+V)"
                KeyNavigation.tab: copyPictureButton
                KeyNavigation.backtab: sendKeysButton
                onClicked: sessionTools.paste()
            }
            Label {
                objectName: "typingProgress"
                visible: sessionTools.typing
                text: "Typing " + sessionTools.typed + " / " + sessionTools.typeTotal
                font.pixelSize: 13
                Accessible.role: Accessible.ProgressBar
                Accessible.name: "Typing"
                Accessible.description: text
            }
            PushButton {
                id: cancelTypingButton
                objectName: "cancelTypingButton"
                visible: sessionTools.typing
                text: "Cancel"
                flat: true
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.TabFocus
                leftPadding: screen.compactToolbar ? 4 : 10
                rightPadding: screen.compactToolbar ? 4 : 10
                // Narrower than the style's 64 px minimum when space is short.
                implicitWidth: screen.compactToolbar ? implicitContentWidth + leftPadding + rightPadding
                                                     : Math.max(64, implicitContentWidth + leftPadding + rightPadding)
                Accessible.name: "Cancel typing"
                KeyNavigation.tab: copyPictureButton
                KeyNavigation.backtab: sendKeysButton
                onClicked: sessionTools.cancelTyping()
            }
            PushButton {
                id: copyPictureButton
                objectName: "copyPictureButton"
                enabled: sessionTools.canCopyPicture
                text: screen.compactToolbar ? "Copy" : "Copy picture"
                flat: true
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.TabFocus
                leftPadding: screen.compactToolbar ? 4 : 10
                rightPadding: screen.compactToolbar ? 4 : 10
                // Narrower than the style's 64 px minimum when space is short.
                implicitWidth: screen.compactToolbar ? implicitContentWidth + leftPadding + rightPadding
                                                     : Math.max(64, implicitContentWidth + leftPadding + rightPadding)
                Accessible.name: "Copy remote picture"
                Accessible.description: "Put the remote picture on the clipboard (Ctrl+Alt+Shift+C)"
                ToolTip.visible: hovered || visualFocus
                ToolTip.delay: 500
                ToolTip.text: "Copy the remote picture to the clipboard (Ctrl+Alt+Shift+C)"
                KeyNavigation.tab: keysButton
                KeyNavigation.backtab: sessionTools.typing ? cancelTypingButton : pasteButton.enabled ? pasteButton : sendKeysButton
                onClicked: sessionTools.copyPicture()
            }
            Row {
                spacing: 2
                ToolbarToggle {
                    id: keysButton
                    objectName: "keysButton"
                    glyph: "keyboard"
                    // Never on while the desktop refuses the capture.
                    on: sessionViewState.keysCaptured && sessionViewState.keysRefusal === ""
                    struck: !on
                    Accessible.name: "Capture system keys"
                    tip: on ? "System keys (Alt+Tab, Super) go to the remote machine \u2014 Ctrl+Alt+Shift+Z releases them"
                            : sessionViewState.keysCaptured ? "This desktop keeps its system keys: " + sessionViewState.keysRefusal
                                 : "System keys stay on this computer \u2014 Ctrl+Alt+Shift+Z captures them"
                    KeyNavigation.tab: scaleButton
                    KeyNavigation.backtab: copyPictureButton
                    onClicked: sessionViewState.keysCaptured = !sessionViewState.keysCaptured
                }
                ToolbarToggle {
                    id: scaleButton
                    objectName: "scaleButton"
                    text: "1:1"
                    on: sessionViewState.oneToOne
                    Accessible.name: "Actual size"
                    tip: on ? "One video pixel per screen pixel \u2014 click to fit the window"
                                 : "Fitted to the window \u2014 click for one video pixel per screen pixel"
                    KeyNavigation.tab: statsButton
                    KeyNavigation.backtab: keysButton
                    onClicked: sessionViewState.oneToOne = !sessionViewState.oneToOne
                }
                ToolbarToggle {
                    id: statsButton
                    objectName: "statsButton"
                    glyph: "stats"
                    on: screen.statsShown
                    Accessible.name: "Statistics"
                    tip: "Connection statistics (Ctrl+Alt+Shift+S)"
                    KeyNavigation.tab: fullScreenButton
                    KeyNavigation.backtab: scaleButton
                    onClicked: screen.statsShown = !screen.statsShown
                }
                ToolbarToggle {
                    id: fullScreenButton
                    objectName: "fullScreenButton"
                    glyph: "fullscreen"
                    on: screen.fullScreen
                    Accessible.name: "Full screen"
                    tip: on ? "Leave full screen (F11)" : "Full screen (F11)"
                    KeyNavigation.tab: disconnectButton
                    KeyNavigation.backtab: statsButton
                    onClicked: screen.toggleFullScreen()
                }
            }
            PushButton {
                id: disconnectButton
                objectName: "disconnectButton"
                text: "Disconnect"
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.TabFocus
                highlighted: false
                leftPadding: 14
                rightPadding: 14
                Material.background: "#24324A"
                Material.foreground: "#D6E2FF"
                Material.elevation: 0
                KeyNavigation.tab: requestControlButton
                KeyNavigation.backtab: fullScreenButton
                onClicked: screen.disconnect()
            }
        }
    }

    // Where the pointer brings the toolbar back in full screen.
    Item {
        objectName: "topEdge"
        width: parent.width
        height: 2
        z: 4
        visible: screen.fullScreen
        HoverHandler { id: topEdgeHover }
    }

    Item {
        id: remoteArea
        objectName: "remoteArea"
        anchors.top: screen.fullScreen ? screen.top : toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        Label {
            id: remoteStatus
            objectName: "remoteStatus"
            anchors.centerIn: parent
            visible: !(screen.session && screen.session.hasVideo)
            text: screen.session ? screen.session.status : ""
            Accessible.ignored: !visible
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // Fitted, the remote screen is the area; at one to one it is as large as the video
        // and scrolls when that is larger than the area.
        Flickable {
            id: viewport
            objectName: "viewport"
            anchors.fill: parent
            visible: remoteLoader.active
            interactive: false
            clip: true
            readonly property real dpr: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
            readonly property real videoWidth: screen.frameSize.width / dpr
            readonly property real videoHeight: screen.frameSize.height / dpr
            readonly property bool oneToOne: sessionViewState.oneToOne && screen.pictureShown
            contentWidth: oneToOne ? Math.max(width, videoWidth) : width
            contentHeight: oneToOne ? Math.max(height, videoHeight) : height
            ScrollBar.horizontal: ScrollBar {
                objectName: "horizontalScrollBar"
                policy: viewport.contentWidth > viewport.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ScrollBar.vertical: ScrollBar {
                objectName: "verticalScrollBar"
                policy: viewport.contentHeight > viewport.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Loader {
                id: remoteLoader
                width: viewport.contentWidth
                height: viewport.contentHeight
                active: screen.session !== null && screen.session.hasVideo
                sourceComponent: remoteScreen
            }
        }

        // Shown once the keyboard has been used to leave and return: where keys now go.
        FocusRing {
            objectName: "remoteFocusRing"
            inset: 1
            radius: 0
            visible: screen.keyboardReturned
                     && (remoteLoader.item ? remoteLoader.item.activeFocus : remoteArea.activeFocus)
        }

        Column {
            objectName: "noAnswerHint"
            anchors.top: remoteStatus.bottom
            anchors.topMargin: 16
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(420, parent.width - 32)
            spacing: 12
            visible: sessionViewState.noAnswer
            Label {
                objectName: "noAnswerText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: "#C9D1D9"
                text: "The machine is not answering. Its host agent may be offline, or the machine may be asleep or unreachable."
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                PushButton {
                    objectName: "noAnswerReconnectButton"
                    text: "Reconnect"
                    enabled: !screen.reconnecting
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    onClicked: screen.reconnect()
                }
                PushButton {
                    objectName: "noAnswerDisconnectButton"
                    text: "Disconnect"
                    font.capitalization: Font.MixedCase
                    Material.background: "#24324A"
                    Material.foreground: "#D6E2FF"
                    Material.elevation: 0
                    onClicked: screen.disconnect()
                }
            }
            Label {
                objectName: "noAnswerError"
                width: parent.width
                visible: text !== "" && !screen.reconnecting
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: "#F85149"
                text: screen.reconnectError
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }

        Loader {
            objectName: "statsLoader"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.margins: 12
            z: 2
            active: screen.statsShown && screen.session !== null
            source: "StatsOverlay.qml"
            onLoaded: {
                item.session = Qt.binding(() => screen.session)
                item.view = Qt.binding(() => remoteLoader.item ? remoteLoader.item.videoItem : null)
            }
        }

        // The last picture, dimmed, under what to do about the lost connection.
        Rectangle {
            objectName: "lostOverlay"
            anchors.fill: parent
            z: 5
            visible: sessionViewState.connectionLost
            color: "#B3000000"
            onVisibleChanged: if (visible) reconnectButton.forceActiveFocus(Qt.OtherFocusReason)

            // Nothing reaches the lost session's remote screen.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.AllButtons
                hoverEnabled: true
                onWheel: (wheel) => wheel.accepted = true
            }

            Rectangle {
                anchors.centerIn: parent
                width: Math.min(420, parent.width - 32)
                height: lostColumn.implicitHeight + 48
                radius: 12
                color: "#161B26"
                border.color: "#2A3345"

                Column {
                    id: lostColumn
                    anchors.centerIn: parent
                    width: parent.width - 48
                    spacing: 12
                    Label {
                        objectName: "lostTitle"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: "Connection lost"
                        font.pixelSize: 20
                        font.bold: true
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Label {
                        objectName: "lostText"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        color: "#C9D1D9"
                        text: screen.reconnecting ? "Reconnecting to " + screen.groupedDeviceId + "\u2026"
                                                  : "The connection to " + screen.groupedDeviceId + " was lost."
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Label {
                        objectName: "reconnectError"
                        width: parent.width
                        visible: text !== "" && !screen.reconnecting
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        color: "#F85149"
                        text: screen.reconnectError
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 12
                        PushButton {
                            id: reconnectButton
                            objectName: "reconnectButton"
                            text: "Reconnect"
                            enabled: !screen.reconnecting
                            highlighted: true
                            font.capitalization: Font.MixedCase
                            KeyNavigation.tab: backButton
                            KeyNavigation.backtab: backButton
                            onClicked: screen.reconnect()
                        }
                        PushButton {
                            id: backButton
                            objectName: "backButton"
                            text: "Back"
                            font.capitalization: Font.MixedCase
                            Material.background: "#24324A"
                            Material.foreground: "#D6E2FF"
                            Material.elevation: 0
                            KeyNavigation.tab: reconnectButton
                            KeyNavigation.backtab: reconnectButton
                            onClicked: screen.disconnect()
                        }
                    }
                }
            }
        }
    }

    NoticeToast {
        id: noticeToast
        objectName: "noticeToast"
        anchors.horizontalCenter: remoteArea.horizontalCenter
        anchors.bottom: remoteArea.bottom
        anchors.bottomMargin: 24
        z: 6
    }

    PasteConfirm {
        objectName: "pasteConfirm"
        parent: Overlay.overlay
        length: sessionTools.pendingLength
        onTypeConfirmed: sessionTools.confirmPaste()
        onDeclined: sessionTools.declinePaste()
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
            readonly property Item videoItem: imageLoader.item ? imageLoader.item : sinkLoader.item

            // At one to one the video sits on whole pixels, centred while smaller than the area.
            Item {
                id: videoBox
                readonly property bool oneToOne: viewport.oneToOne
                x: oneToOne ? Math.max(0, Math.floor((parent.width - viewport.videoWidth) / 2)) : 0
                y: oneToOne ? Math.max(0, Math.floor((parent.height - viewport.videoHeight) / 2)) : 0
                width: oneToOne ? viewport.videoWidth : parent.width
                height: oneToOne ? viewport.videoHeight : parent.height

                Loader {
                    id: imageLoader
                    anchors.fill: parent
                    active: !VideoPath.usesSink
                    sourceComponent: imageVideo
                }
                // Loaded by URL so that the multimedia module is loaded only on this path.
                Loader {
                    id: sinkLoader
                    anchors.fill: parent
                    active: VideoPath.usesSink
                    source: "GpuVideoOutput.qml"
                    onLoaded: item.renderer = Qt.binding(() => screen.renderer)
                }
            }

            Component.onCompleted: forceActiveFocus()
        }
    }
}
