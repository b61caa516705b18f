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

    // The software renderer cannot run the style's shadow effect and would leave a filled
    // button without its background.
    Binding {
        target: button.background
        property: "layer.enabled"
        value: false
        when: button.GraphicsInfo.api === GraphicsInfo.Software
    }
}
