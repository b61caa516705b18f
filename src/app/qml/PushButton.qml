import QtQuick
import QtQuick.Controls

// A Button that assistive technology can press (in Qt 6.4 a Button's AT-SPI "Press" action
// reports success without clicking), that Enter activates as well as Space, and that shows a
// ring while it has the keyboard focus.
Button {
    id: button
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    FocusRing {
        objectName: "focusRing"
        parent: button.background
        visible: button.visualFocus
    }
}
