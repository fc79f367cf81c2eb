import QtQuick
import QtQuick.Window

// The smallest window that lists the devices; the real window replaces it.
Window {
    id: root
    width: 480
    height: 640
    visible: true
    title: "LumaSwap"

    ListView {
        anchors.fill: parent
        model: _model.devices
        delegate: Text {
            required property var modelData
            text: modelData.device_type + " " + modelData.serial_number + " " + modelData.product_name
        }
    }
}
