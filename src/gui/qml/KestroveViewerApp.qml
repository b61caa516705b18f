import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import Kestrove

ApplicationWindow {
    id: window
    width: 1100
    height: 720
    // Below this something would be cut: the session toolbar's buttons in width, the sign-in
    // card waiting for the browser with a two-line error in height.
    minimumWidth: 800
    minimumHeight: 560
    // From Qt 6.7 a Wayland window takes any size the compositor proposes, below its minimum
    // too. A floating window may choose a larger one: keep the minimum, as Qt 6.4 did.
    readonly property bool keepsMinimum: Qt.platform.pluginName.startsWith("wayland")
                                         && visibility === Window.Windowed
    onWidthChanged: if (keepsMinimum && width < minimumWidth) width = minimumWidth
    onHeightChanged: if (keepsMinimum && height < minimumHeight) height = minimumHeight
    visible: true
    // The machine's Device ID in groups of three while a session shows it.
    title: {
        const id = appState.session ? appState.session.deviceId : ""
        return id.length === 9 ? "Kestrove Viewer \u2014 " + id.slice(0, 3) + " " + id.slice(3, 6) + " " + id.slice(6)
                               : "Kestrove Viewer"
    }
    color: "#0B0E14"
    Material.theme: Material.Dark
    Material.accent: "#4C8DFF"
    Material.primary: "#4C8DFF"
    Material.background: "#0B0E14"

    property alias appState: appState

    KestroveViewerAppState { id: appState }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.fill: parent
        // A reconnect replaces the session: the session screen ends with the old one and
        // starts afresh with the new one.
        sourceComponent: appState.screen === KestroveViewerAppState.SessionView ? (appState.session ? sessionView : null)
                       : appState.screen === KestroveViewerAppState.ConnectScreen ? connectScreen
                       : loginScreen
    }

    // Full screen belongs to the session screen.
    Connections {
        target: appState
        function onScreenChanged() {
            if (appState.screen !== KestroveViewerAppState.SessionView && window.visibility === Window.FullScreen)
                window.showNormal()
        }
    }

    Component {
        id: loginScreen
        LoginScreen { api: appState.api; onSignedIn: appState.onSignedIn() }
    }
    Component {
        id: connectScreen
        ConnectScreen { api: appState.api; onConnected: (session) => appState.onConnected(session) }
    }
    Component {
        id: sessionView
        SessionView {
            session: appState.session
            reconnecting: appState.reconnecting
            reconnectError: appState.reconnectError
            onDisconnect: appState.disconnect()
            onReconnect: appState.reconnect()
        }
    }
}
