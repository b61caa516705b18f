import QtQuick
import QtQuick.Controls
import Kestrove

// Placeholder until the connect screen lands.
Item {
    id: screen
    objectName: "connectScreen"
    property KestroveApi api
    signal connected(var session)

    Card {
        title: "Connect to a machine"
        subtitle: screen.api && screen.api.accountEmail !== "" ? screen.api.accountEmail : undefined
    }
}
