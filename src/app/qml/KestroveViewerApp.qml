import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kestrove

ApplicationWindow {
    id: window
    width: 1100
    height: 720
    // Below this something would be cut: the session toolbar's buttons in width, the sign-in
    // card waiting for the browser with a two-line error in height.
    minimumWidth: 640
    minimumHeight: 560
    visible: true
    title: "Kestrove Viewer"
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
        sourceComponent: appState.screen === KestroveViewerAppState.SessionView ? sessionView
                       : appState.screen === KestroveViewerAppState.ConnectScreen ? connectScreen
                       : loginScreen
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
        SessionView { session: appState.session; onDisconnect: appState.disconnect() }
    }
}
