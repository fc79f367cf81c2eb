import QtQuick
import QtTest

// Screenshots of the window for a person to look at, taken on a real X server:
// the empty list, then two devices. Each is checked for its size and for
// content beyond a few flat colours; the cards' drop shadows must be drawn.
TestCase {
    id: testCase
    name: "screenshots"
    when: windowShown

    function shoot(window, file) {
        waitForRendering(window.contentItem)
        const path = _bench.screenshot_folder + "/" + file
        const image = grabImage(window.contentItem)
        image.save(path)
        const info = _bench.inspect(path)
        compare(info.width, 900)
        compare(info.height, 600)
        return { image: image, colours: info.colours }
    }

    function test_empty_list_and_two_devices() {
        _bench.remove_all()
        const window = createTemporaryObject(Qt.createComponent("qrc:/qml/view.qml"), testCase)
        verify(window)
        const list = findChild(window.contentItem, "deviceListView")
        tryVerify(() => findChild(list, "emptyState").visible)
        const empty = shoot(window, "lumaswap-empty.png")
        verify(empty.colours > 30, "the empty state has text and an icon: " + empty.colours + " colours")

        _bench.add_usb("1234567", "VCP-ZEL470")
        _bench.add_vcp("/dev/ttyACM0", "E1234")
        _bench.set_state("1234567", { ready: true })
        _bench.set_state("E1234", { ready: true, product_name: "VCP-ZEL580" })
        tryCompare(list, "count", 2)
        for (let i = 0; i < 2; ++i) {
            tryVerify(() => list.itemAtIndex(i) !== null)
            const card = list.itemAtIndex(i)
            // The add transition and the busy after-run are over.
            tryCompare(card, "opacity", 1)
            tryCompare(card, "scale", 1)
            tryCompare(findChild(card, "contentRow"), "actuallyBusy", false)
        }
        const two = shoot(window, "lumaswap-devices.png")
        verify(two.colours > empty.colours, "two cards add colours: " + two.colours)

        // Just below the first card's border the shadow darkens the window's background.
        const background = findChild(list.itemAtIndex(0), "cardBackground")
        const below = background.mapToItem(window.contentItem, background.width / 2, background.height + 1)
        const shade = two.image.pixel(Math.round(below.x), Math.round(below.y))
        verify(shade.r < window.color.r, "shadow at " + below.x + "," + below.y + ": " + shade + " vs " + window.color)
    }
}
