import QtQuick
import QtQuick.Controls.Material
import QtTest

// The window against a real model and controller. Every case opens a fresh
// window on an empty model and uses serial numbers of its own, since the
// model keeps every view it has made.
TestCase {
    id: testCase
    name: "view"
    when: windowShown

    property var window: null
    property var list: null

    SignalSpy {
        id: toVcp
        target: _controller
        signalName: "on_toggle_to_vcp"
    }
    SignalSpy {
        id: toUsb
        target: _controller
        signalName: "on_toggle_to_usb"
    }

    function init() {
        toVcp.clear()
        toUsb.clear()
        _bench.remove_all()
        window = createTemporaryObject(Qt.createComponent("qrc:/qml/view.qml"), testCase)
        verify(window, "the window loads")
        list = findChild(window.contentItem, "deviceListView")
        verify(list)
    }

    function cards(count) {
        tryCompare(list, "count", count)
        const found = []
        for (let i = 0; i < count; ++i) {
            tryVerify(() => list.itemAtIndex(i) !== null)
            found.push(list.itemAtIndex(i))
        }
        return found
    }

    function colour(value) { return String(value).toLowerCase() }

    function test_empty_state_follows_the_list() {
        const header = findChild(window.contentItem, "headerText")
        const empty = findChild(list, "emptyState")
        compare(header.text, "Connected Devices (0)")
        verify(empty.visible)
        compare(list.height, 200)
        compare(empty.x + empty.width / 2, list.width / 2)
        compare(empty.y + empty.height / 2, list.height / 2)

        _bench.add_usb("E0100", "VCP-ZEL470")
        cards(1)
        compare(header.text, "Connected Devices (1)")
        verify(!empty.visible)
        compare(list.height, 200, "the list keeps its minimum height")
        _bench.add_vcp("/dev/ttyACM0", "E0101")
        _bench.add_vcp("/dev/ttyACM1", "E0102")
        cards(3)
        tryCompare(list, "height", 240)

        _bench.remove_all()
        tryCompare(list, "count", 0)
        compare(header.text, "Connected Devices (0)")
        verify(empty.visible)
    }

    function test_one_card_per_device_in_serial_order_with_its_texts() {
        _bench.add_usb("E0201", "VCP-ZEL470")
        _bench.add_vcp("/dev/ttyACM3", "E0200")
        const [vcp, usb] = cards(2)
        // The port name is shown on Windows only.
        compare(findChild(vcp, "deviceSerialText").text, "Serial: E0200")
        compare(findChild(usb, "deviceSerialText").text, "Serial: E0201")
        compare(findChild(usb, "productNameText").text, "VCP-ZEL470")
        verify(findChild(usb, "productNameText").visible)
        verify(!findChild(vcp, "productNameText").visible, "no product name yet")
        compare(vcp.width, list.width)
        compare(vcp.height, 70)

        _bench.set_state("E0200", { ready: true, product_name: "VCP-ZEL580" })
        tryVerify(() => findChild(vcp, "productNameText").visible)
        compare(findChild(vcp, "productNameText").text, "VCP-ZEL580")
        // Assigned once the card is complete, then animated.
        tryCompare(findChild(vcp, "deviceSerialText"), "color", window.textHighlight)
        tryCompare(findChild(vcp, "productNameText"), "color", window.textPrimary)
    }

    // Lower flags are set too: the first flag in this order decides.
    function test_status_data() {
        return [
            { tag: "toggle finished", state: { ready: true, unavailable: true, toggle_in_progress: true, toggle_finished: true },
              text: "Please unplug and reconnect the device", emoji: "\u26A0", colour: "#f69708" },
            { tag: "toggle in progress", state: { ready: true, unavailable: true, toggle_in_progress: true },
              text: "Toggle in progress...", emoji: "\u23F3", colour: "#fbc02d" },
            { tag: "unavailable", state: { ready: true, unavailable: true },
              text: "Unable to access the device", emoji: "\uD83D\uDEAB", colour: "#be1d07" },
            { tag: "ready", state: { ready: true },
              text: "Connected", emoji: "\uD83D\uDD0C", colour: "#388e3c" },
            { tag: "detected only", state: {},
              text: "Trying to connect", emoji: "\uD83D\uDCE1", colour: "#828df2" }
        ]
    }

    function test_status(data) {
        _bench.add_usb("E0300", "VCP-ZEL470")
        const [card] = cards(1)
        _bench.set_state("E0300", data.state)
        const text = findChild(card, "statusText")
        compare(text.text, data.text)
        compare(findChild(card, "statusIcon").text, data.emoji)
        tryCompare(text, "color", Qt.color(data.colour))
    }

    function test_status_without_any_flag() {
        compare(window.getStatusText({}), "Unavailable")
        compare(window.getStatusEmoji({}), "")
        compare(colour(window.getStatusColor({})), "#757575")
    }

    function test_switch_asks_the_controller_for_the_other_protocol() {
        _bench.add_usb("E0400", "VCP-ZEL470")
        _bench.add_vcp("/dev/ttyACM4", "E0401")
        _bench.set_state("E0400", { ready: true })
        _bench.set_state("E0401", { ready: true, product_name: "VCP-ZEL580" })
        const [usb, vcp] = cards(2)
        const usbSwitch = findChild(usb, "protocolToggle")
        const vcpSwitch = findChild(vcp, "protocolToggle")
        tryCompare(findChild(usb, "protocolKnob"), "x", 58)
        tryCompare(findChild(vcp, "protocolKnob"), "x", 2)
        tryCompare(usbSwitch, "opacity", 1.0)

        mouseClick(usbSwitch)
        compare(toVcp.count, 1)
        compare(toVcp.signalArguments[0][0], "E0400")
        mouseClick(vcpSwitch)
        compare(toUsb.count, 1)
        compare(toUsb.signalArguments[0][0], "/dev/ttyACM4")

        // In progress: dimmed and deaf.
        _bench.set_state("E0400", { ready: true, toggle_in_progress: true })
        verify(!usbSwitch.enabled)
        tryCompare(usbSwitch, "opacity", 0.5)
        mouseClick(usbSwitch)
        compare(toVcp.count, 1)

        // Finished, or not ready: the stand-by indicator in place of the switch.
        for (const state of [{ ready: true, toggle_finished: true }, { unavailable: true }]) {
            _bench.set_state("E0400", state)
            verify(!usbSwitch.visible)
            verify(findChild(usb, "standbyBusyIndicator").running)
        }
        _bench.set_state("E0400", { ready: true })
        verify(usbSwitch.visible)
        verify(!findChild(usb, "standbyBusyIndicator").visible)
    }

    function test_switch_of_a_device_without_vcp_support_is_transparent_and_still_clicks() {
        _bench.add_usb("E0500", "VCP-ZEL690")
        _bench.set_state("E0500", { ready: true })
        const [card] = cards(1)
        const toggle = findChild(card, "protocolToggle")
        compare(toggle.opacity, 0.0)
        mouseClick(toggle)
        compare(toVcp.count, 1)
        compare(toVcp.signalArguments[0][0], "E0500")
    }

    function test_busy_indicator_stays_at_least_300_ms_and_at_most_5_s() {
        // A USB device not yet started is unavailable: busy from the card's creation.
        _bench.add_usb("E0600", "VCP-ZEL470")
        const [card] = cards(1)
        const row = findChild(card, "contentRow")
        const text = findChild(card, "statusText")
        verify(row.actuallyBusy)
        verify(findChild(card, "statusBusyIndicator").running)
        verify(!findChild(card, "statusIcon").visible)
        compare(text.opacity, 0)

        let start = Date.now()
        _bench.set_state("E0600", { ready: true })
        verify(row.actuallyBusy, "the after-run")
        tryCompare(row, "actuallyBusy", false, 3000)
        // Timers may fire up to 5 % early.
        verify(Date.now() - start >= 285)
        compare(text.text, "Connected")
        compare(text.opacity, 1)
        verify(findChild(card, "statusIcon").visible)

        // A busy period longer than 5 s shows the status from then on.
        start = Date.now()
        _bench.set_state("E0600", { ready: true, toggle_in_progress: true })
        verify(row.actuallyBusy)
        tryCompare(row, "actuallyBusy", false, 8000)
        verify(Date.now() - start >= 4750)
        compare(text.text, "Toggle in progress...")
        compare(text.opacity, 1)
        // Its end shows the new status at once, without an after-run.
        _bench.set_state("E0600", { ready: true })
        verify(!row.actuallyBusy)
        compare(text.text, "Connected")
    }

    function test_theme_switch_flips_the_theme_and_refreshes_the_cards() {
        _bench.add_vcp("/dev/ttyACM6", "E0700")
        _bench.set_state("E0700", { ready: true, product_name: "VCP-ZEL580" })
        const [card] = cards(1)
        const background = findChild(card, "cardBackground")
        const serial = findChild(card, "deviceSerialText")
        const toggle = findChild(window.contentItem, "themeToggle")
        const startDark = window.effectiveDarkTheme

        for (const dark of [!startDark, startDark]) {
            mouseClick(toggle)
            compare(window.effectiveDarkTheme, dark)
            compare(window.forceDarkMode, dark)
            compare(window.forceLightMode, !dark)
            compare(colour(window.cardBackground), dark ? "#1e1e1e" : "#ffffff")
            tryCompare(background, "color", window.cardBackground)
            tryCompare(serial, "color", window.textHighlight)
            tryCompare(findChild(card, "productNameText"), "color", window.textPrimary)
        }
    }

    function test_hovered_card_and_theme_click() {
        // A ready card: while a busy indicator spins, the offscreen platform
        // drops the test's synthetic hover at the next frame.
        _bench.add_usb("E0800", "VCP-ZEL470")
        _bench.set_state("E0800", { ready: true })
        const [card] = cards(1)
        tryCompare(findChild(card, "contentRow"), "actuallyBusy", false)
        const background = findChild(card, "cardBackground")
        mouseMove(card, card.width / 2, card.height / 2)
        tryCompare(background, "color", window.cardHoverBackground)
        compare(background.border.width, 2)
        tryCompare(background.border, "color", window.Material.accent)

        // The refresh assigns the plain background; the border keeps the
        // accent until the pointer leaves.
        mouseClick(findChild(window.contentItem, "themeToggle"))
        tryCompare(background, "color", window.cardBackground)
        compare(background.border.width, 2)
        mouseMove(window.contentItem, window.width / 2, window.height - 5)
        compare(background.border.width, 1)
        tryCompare(background.border, "color", window.cardBorder)
    }
}
