import QtQuick
import QtQuick.Controls
import Kestrove

// Placeholder until the sign-in screen lands.
Item {
    id: screen
    objectName: "loginScreen"
    property KestroveApi api
    signal signedIn()

    Card { title: "Sign in to Kestrove" }
}
