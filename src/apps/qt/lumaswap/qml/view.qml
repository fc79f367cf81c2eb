import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
// Qt 6.4 has no QtQuick.Effects: the drop shadows come from the compatibility module.
import Qt5Compat.GraphicalEffects

ApplicationWindow {
    id: root

    visible: true
    width: 900
    height: 600
    minimumWidth: 800
    minimumHeight: 480
    title: "LumaSwap"

    // Follows the system until the theme switch is clicked; the choice is not stored.
    readonly property bool isDarkTheme: {
        const c = systemPalette.window
        const brightness = (c.r * 255 * 299 + c.g * 255 * 587 + c.b * 255 * 114) / 1000
        return brightness < 128
    }
    property bool forceDarkMode: false
    property bool forceLightMode: false
    readonly property bool effectiveDarkTheme: forceDarkMode || (!forceLightMode && isDarkTheme)
    property int transitionDuration: 250

    signal themeChanged()

    readonly property color textPrimary: effectiveDarkTheme ? "#E0E0E0" : "#121212"
    readonly property color textSecondary: effectiveDarkTheme ? "#9E9E9E" : "#666666"
    readonly property color textHighlight: effectiveDarkTheme ? "#C0C0FF" : "#3949AB"
    readonly property color cardBackground: effectiveDarkTheme ? "#1E1E1E" : "#FFFFFF"
    readonly property color cardHoverBackground: effectiveDarkTheme ? "#2A2A2A" : "#F8F9FA"
    readonly property color cardAccent: effectiveDarkTheme ? "#343434" : "#E8E8E8"
    readonly property color cardBorder: effectiveDarkTheme ? "#333333" : "#E0E0E0"
    readonly property color dividerColor: effectiveDarkTheme ? "#333333" : "#E0E0E0"
    readonly property color toggleTrackColor: effectiveDarkTheme ? "#333333" : "#E0E0E0"
    readonly property color toggleTrackBorderColor: effectiveDarkTheme ? "#333333" : "#E0E0E0"
    readonly property color toggleKnobColor: effectiveDarkTheme ? "#333333" : "#FFFFFF"
    readonly property color toggleKnobBorderColor: effectiveDarkTheme ? "#777777" : "#CCCCCC"
    readonly property color dropShadowColor: effectiveDarkTheme ? "#40000000" : "#20000000"
    readonly property color emptyStateIconColor: effectiveDarkTheme ? "#333333" : "#E0E0E0"
    readonly property color toggleProtocolSelectedColor: effectiveDarkTheme ? "#050505" : "#5C6BC0"
    readonly property color toggleProtocolTrackColor: effectiveDarkTheme ? "#333333" : "#E0E0E0"
    readonly property color toggleProtocolTrackBorderColor: effectiveDarkTheme ? "#444444" : "#D0D0D0"
    readonly property color toggleProtocolSelectedTrackTextColor: effectiveDarkTheme ? "#E0E0E0" : "#E9E9FD"
    readonly property color toggleProtocolUnselectedTrackTextColor: effectiveDarkTheme ? "#BBBBBB" : "#777777"

    readonly property color statusToggleFinishedColor: "#F69708"
    readonly property color statusToggleInProgressColor: "#FBC02D"
    readonly property color statusUnavailableColor: "#BE1D07"
    readonly property color statusReadyColor: "#388E3C"
    readonly property color statusDetectedColor: "#828DF2"
    readonly property color statusUnknownColor: "#757575"

    // The first flag that holds decides a device's status.
    readonly property var statusRows: [
        { flag: "toggle_finished", color: statusToggleFinishedColor, emoji: "\u26A0",
          text: "Please unplug and reconnect the device" },
        { flag: "toggle_in_progress", color: statusToggleInProgressColor, emoji: "\u23F3",
          text: "Toggle in progress..." },
        { flag: "unavailable", color: statusUnavailableColor, emoji: "\uD83D\uDEAB",
          text: "Unable to access the device" },
        { flag: "ready", color: statusReadyColor, emoji: "\uD83D\uDD0C", text: "Connected" },
        { flag: "detected", color: statusDetectedColor, emoji: "\uD83D\uDCE1", text: "Trying to connect" }
    ]
    readonly property var statusUnknown: ({ color: statusUnknownColor, emoji: "", text: "Unavailable" })

    function statusOf(device) {
        for (const row of statusRows) {
            if (device[row.flag])
                return row
        }
        return statusUnknown
    }
    function getStatusColor(device) { return statusOf(device).color }
    function getStatusEmoji(device) { return statusOf(device).emoji }
    function getStatusText(device) { return statusOf(device).text }

    function toogleDeviceProtocol(device) {
        if (device.device_type === "VCP")
            _controller.toggle_to_usb(device.port_name)
        else if (device.device_type === "USB")
            _controller.toggle_to_vcp(device.serial_number)
    }

    Material.theme: effectiveDarkTheme ? Material.Dark : Material.Light
    Material.accent: Material.Indigo
    Material.background: effectiveDarkTheme ? "#121212" : "#F5F5F5"
    color: Material.background

    Component.onCompleted: themeChanged()

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    Item {
        id: themeToggleContainer
        objectName: "themeToggle"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 10
        width: 56
        height: 28
        z: 100

        Rectangle {
            id: toggleTrack
            anchors.fill: parent
            radius: height / 2
            color: root.toggleTrackColor
            border.width: 1
            border.color: root.toggleTrackBorderColor
            Behavior on color { ColorAnimation { duration: 200 } }
        }

        Rectangle {
            id: toggleKnob
            width: themeToggleContainer.height - 4
            height: width
            radius: width / 2
            y: 2
            x: root.effectiveDarkTheme ? themeToggleContainer.width - width - 2 : 2
            color: root.toggleKnobColor
            border.width: 1
            border.color: root.toggleKnobBorderColor
            layer.enabled: true
            layer.effect: DropShadow {
                transparentBorder: true
                color: root.dropShadowColor
                horizontalOffset: 1
                verticalOffset: 1
                radius: 6
                samples: 13
            }
            Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            Behavior on color { ColorAnimation { duration: 200 } }
            Behavior on scale { NumberAnimation { duration: 100 } }

            Text {
                id: themeIcon
                anchors.centerIn: parent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 14
                // The sun is an emoji; the circle is not in the colour emoji font.
                font.family: root.effectiveDarkTheme ? Qt.application.font.family : "Noto Color Emoji"
                text: root.effectiveDarkTheme ? "\u25EF" : "\u2600\uFE0F"
                color: root.effectiveDarkTheme ? "white" : "black"
            }
        }

        MouseArea {
            id: toggleMouseArea
            anchors.fill: parent
            onPressed: toggleKnob.scale = 0.9
            onReleased: toggleKnob.scale = 1.0
            onClicked: {
                const dark = root.effectiveDarkTheme
                root.forceDarkMode = !dark
                root.forceLightMode = dark
                root.themeChanged()
            }
        }
    }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        anchors.margins: 16
        anchors.topMargin: 48
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        contentWidth: availableWidth
        contentHeight: mainContent.implicitHeight

        ColumnLayout {
            id: mainContent
            width: scrollView.availableWidth
            spacing: 16

            RowLayout {
                Layout.fillWidth: true

                Label {
                    id: headerText
                    objectName: "headerText"
                    Layout.fillWidth: true
                    text: "Connected Devices (" + deviceListView.count + ")"
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    color: root.textPrimary
                    Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                height: 1
                color: root.dividerColor
                opacity: 0.5
                Behavior on color { ColorAnimation { duration: root.transitionDuration } }
            }

            ListView {
                id: deviceListView
                objectName: "deviceListView"
                Layout.fillWidth: true
                Layout.preferredHeight: count > 0 ? count * 80 : 200
                Layout.minimumHeight: 200
                clip: true
                spacing: 10
                model: _model.devices
                boundsBehavior: Flickable.StopAtBounds

                add: Transition {
                    ParallelAnimation {
                        NumberAnimation { property: "opacity"; from: 0; to: 1.0; duration: root.transitionDuration; easing.type: Easing.OutCubic }
                        NumberAnimation { property: "scale"; from: 0.8; to: 1.0; duration: root.transitionDuration; easing.type: Easing.OutCubic }
                    }
                }
                remove: Transition {
                    ParallelAnimation {
                        NumberAnimation { property: "opacity"; to: 0; duration: root.transitionDuration; easing.type: Easing.InCubic }
                        NumberAnimation { property: "scale"; to: 0.8; duration: root.transitionDuration; easing.type: Easing.InCubic }
                    }
                }
                displaced: Transition {
                    NumberAnimation { properties: "x,y"; duration: root.transitionDuration; easing.type: Easing.OutQuad }
                }

                // Cards take their background and label colours by assignment:
                // a theme change reaches them only through this refresh.
                Connections {
                    target: root
                    function onThemeChanged() {
                        for (let i = 0; i < deviceListView.count; ++i) {
                            const card = deviceListView.itemAtIndex(i)
                            if (card)
                                card.forceUpdate()
                        }
                    }
                }

                delegate: Item {
                    id: delegateRoot

                    required property var modelData
                    readonly property var device: modelData
                    property bool isHovered: false

                    width: deviceListView.width
                    height: 70

                    function updateColors() {
                        deviceSerialText.color = root.textHighlight
                        productNameText.color = root.textPrimary
                    }
                    function forceUpdate() {
                        cardBackground.color = root.cardBackground
                        updateColors()
                    }

                    Component.onCompleted: updateColors()

                    Rectangle {
                        id: cardBackground
                        objectName: "cardBackground"
                        anchors.fill: parent
                        anchors.margins: 3
                        radius: 10
                        color: root.cardBackground
                        border.width: delegateRoot.isHovered ? 2 : 1
                        border.color: delegateRoot.isHovered ? root.Material.accent : root.cardBorder
                        gradient: Gradient {
                            GradientStop { position: 0.0; color: cardBackground.color }
                            GradientStop {
                                position: 1.0
                                color: root.effectiveDarkTheme ? Qt.darker(cardBackground.color, 1.1)
                                                               : Qt.lighter(cardBackground.color, 0.95)
                            }
                        }
                        layer.enabled: true
                        layer.effect: DropShadow {
                            transparentBorder: true
                            color: root.dropShadowColor
                            horizontalOffset: 0
                            verticalOffset: 2
                            radius: 8
                            samples: 17
                        }
                        Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                        Behavior on border.color { ColorAnimation { duration: root.transitionDuration } }
                    }

                    MouseArea {
                        id: hoverArea
                        anchors.fill: parent
                        hoverEnabled: true
                        onEntered: {
                            delegateRoot.isHovered = true
                            cardBackground.color = root.cardHoverBackground
                        }
                        onExited: {
                            delegateRoot.isHovered = false
                            cardBackground.color = root.cardBackground
                        }
                    }

                    RowLayout {
                        id: contentRow
                        objectName: "contentRow"
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 12

                        // The busy indicator shows at least 300 ms per busy
                        // period and at most 5000 ms, then the status shows
                        // even while the device stays busy.
                        readonly property bool deviceBusy: !delegateRoot.device.ready
                            || delegateRoot.device.toggle_finished
                            || delegateRoot.device.toggle_in_progress
                            || delegateRoot.device.unavailable
                        property bool actuallyBusy: false
                        property bool minTimeActive: false
                        property bool maxTimeActive: false
                        property bool timeoutReached: false

                        function updateBusyState() {
                            actuallyBusy = !timeoutReached && (deviceBusy || minTimeActive || maxTimeActive)
                        }

                        onDeviceBusyChanged: {
                            if (deviceBusy) {
                                if (!maxTimeActive) {
                                    timeoutReached = false
                                    maxTimeActive = true
                                    maxTimeTimer.restart()
                                }
                            } else {
                                maxTimeActive = false
                                maxTimeTimer.stop()
                                if (!minTimeActive) {
                                    minTimeActive = true
                                    minTimeTimer.restart()
                                }
                            }
                            updateBusyState()
                        }

                        Component.onCompleted: {
                            if (deviceBusy) {
                                maxTimeActive = true
                                maxTimeTimer.start()
                                updateBusyState()
                            }
                        }

                        Timer {
                            id: minTimeTimer
                            interval: 300
                            onTriggered: {
                                contentRow.minTimeActive = false
                                contentRow.updateBusyState()
                            }
                        }

                        Timer {
                            id: maxTimeTimer
                            interval: 5000
                            onTriggered: {
                                contentRow.timeoutReached = true
                                contentRow.maxTimeActive = false
                                contentRow.updateBusyState()
                            }
                        }

                        Item {
                            Layout.preferredWidth: 36
                            Layout.preferredHeight: 36
                            Layout.alignment: Qt.AlignVCenter

                            Rectangle {
                                id: statusIndicator
                                anchors.centerIn: parent
                                width: 36
                                height: 36
                                radius: width / 2
                                color: root.cardAccent

                                Text {
                                    id: statusIcon
                                    objectName: "statusIcon"
                                    anchors.centerIn: parent
                                    text: root.getStatusEmoji(delegateRoot.device)
                                    font.pixelSize: 18
                                    font.family: "Noto Color Emoji"
                                    visible: !contentRow.actuallyBusy
                                }
                            }

                            BusyIndicator {
                                objectName: "statusBusyIndicator"
                                anchors.centerIn: parent
                                width: 36
                                height: 36
                                running: contentRow.actuallyBusy
                                visible: running
                            }
                        }

                        Label {
                            id: statusText
                            objectName: "statusText"
                            Layout.preferredWidth: 180
                            Layout.alignment: Qt.AlignVCenter
                            text: root.getStatusText(delegateRoot.device)
                            color: root.getStatusColor(delegateRoot.device)
                            font.pixelSize: 13
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                            opacity: contentRow.actuallyBusy ? 0 : 1
                            Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                        }

                        Label {
                            id: deviceSerialText
                            objectName: "deviceSerialText"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            // Port names are shown only where they are COM ports.
                            text: {
                                const port = delegateRoot.device.port_name
                                const suffix = Qt.platform.os === "windows" && port.startsWith("COM")
                                    ? " (" + port + ")" : ""
                                return "Serial: " + delegateRoot.device.serial_number + suffix
                            }
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                        }

                        Label {
                            id: productNameText
                            objectName: "productNameText"
                            Layout.alignment: Qt.AlignVCenter
                            text: delegateRoot.device.product_name
                            visible: text !== ""
                            opacity: visible ? 1.0 : 0.0
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                            Behavior on opacity { NumberAnimation { duration: root.transitionDuration } }
                        }

                        Item {
                            Layout.preferredWidth: 120
                            Layout.preferredHeight: 32
                            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter

                            Item {
                                id: protocolToggle
                                objectName: "protocolToggle"
                                anchors.fill: parent
                                enabled: delegateRoot.device.ready && !delegateRoot.device.toggle_in_progress
                                visible: delegateRoot.device.ready && !delegateRoot.device.toggle_finished
                                opacity: !delegateRoot.device.has_vcp_support ? 0.0 : (enabled ? 1.0 : 0.5)
                                Behavior on opacity { NumberAnimation { duration: root.transitionDuration } }

                                readonly property bool isVcp: delegateRoot.device.device_type === "VCP"

                                Rectangle {
                                    id: protocolTrack
                                    anchors.fill: parent
                                    radius: height / 2
                                    color: root.toggleProtocolTrackColor
                                    border.width: 1
                                    border.color: root.toggleProtocolTrackBorderColor
                                    Behavior on color { ColorAnimation { duration: root.transitionDuration / 2 } }
                                }

                                Rectangle {
                                    id: protocolKnob
                                    objectName: "protocolKnob"
                                    width: protocolToggle.width / 2
                                    height: protocolToggle.height - 4
                                    radius: height / 2
                                    y: 2
                                    x: protocolToggle.isVcp ? 2 : protocolToggle.width - width - 2
                                    color: root.toggleProtocolSelectedColor
                                    Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                                    Behavior on color { ColorAnimation { duration: root.transitionDuration / 2 } }
                                }

                                Text {
                                    anchors.centerIn: protocolTrack
                                    anchors.horizontalCenterOffset: -protocolTrack.width / 4
                                    text: "VCP"
                                    font.pixelSize: 12
                                    font.weight: Font.Medium
                                    color: protocolToggle.isVcp ? root.toggleProtocolSelectedTrackTextColor
                                                                : root.toggleProtocolUnselectedTrackTextColor
                                }

                                Text {
                                    anchors.centerIn: protocolTrack
                                    anchors.horizontalCenterOffset: protocolTrack.width / 4
                                    text: "USB"
                                    font.pixelSize: 12
                                    font.weight: Font.Medium
                                    color: protocolToggle.isVcp ? root.toggleProtocolUnselectedTrackTextColor
                                                                : root.toggleProtocolSelectedTrackTextColor
                                }

                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: root.toogleDeviceProtocol(delegateRoot.device)
                                }
                            }

                            Item {
                                id: standby
                                anchors.fill: parent
                                visible: !protocolToggle.visible

                                BusyIndicator {
                                    objectName: "standbyBusyIndicator"
                                    anchors.centerIn: parent
                                    width: 32
                                    height: 32
                                    running: standby.visible
                                    visible: running
                                }
                            }
                        }
                    }
                }

                // Shown over the list itself, not in its scrolling content.
                Item {
                    id: emptyState
                    objectName: "emptyState"
                    parent: deviceListView
                    anchors.centerIn: parent
                    width: deviceListView.width * 0.8
                    height: 160
                    visible: deviceListView.count === 0

                    Rectangle {
                        id: emptyStateIcon
                        anchors.centerIn: parent
                        anchors.verticalCenterOffset: -30
                        width: 60
                        height: 60
                        radius: width / 2
                        color: root.emptyStateIconColor
                        Behavior on color { ColorAnimation { duration: root.transitionDuration } }

                        Text {
                            anchors.centerIn: parent
                            text: "\uD83D\uDCE1"
                            font.pixelSize: 30
                            font.family: "Noto Color Emoji"
                        }
                    }

                    Text {
                        anchors.top: emptyStateIcon.bottom
                        anchors.topMargin: 16
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "No devices connected"
                        font.pixelSize: 16
                        font.weight: Font.Medium
                        color: root.textSecondary
                        Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                    }

                    Text {
                        anchors.top: emptyStateIcon.bottom
                        anchors.topMargin: 40
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Connect a device via USB to get started"
                        font.pixelSize: 13
                        color: root.textSecondary
                        Behavior on color { ColorAnimation { duration: root.transitionDuration } }
                    }
                }
            }
        }
    }
}
