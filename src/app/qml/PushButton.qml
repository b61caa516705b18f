import QtQuick
import QtQuick.Controls

// A Button that assistive technology can press: in Qt 6.4 a Button's AT-SPI "Press" action
// reports success without clicking.
Button {
    id: control
    Accessible.onPressAction: if (enabled) clicked()

    // The software renderer cannot run the style's shadow effect and would leave a filled
    // button without its background.
    Binding {
        target: control.background
        property: "layer.enabled"
        value: false
        when: control.GraphicsInfo.api === GraphicsInfo.Software
    }
}
