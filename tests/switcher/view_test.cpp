// The window with a real model and controller, through Qt Quick Test: the
// cases in qml/ load ":/qml/view.qml" and drive the devices through the bench
// below. "view.logic" runs on the offscreen platform; "view.screenshots" needs
// a real X server (xvfb), since the offscreen platform leaves out the shader
// effects, and is run on its own by CMake.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSet>
#include <QVariantMap>
#include <QtQuickTest/quicktest.h>

#include <asio/io_context.hpp>

#include "ostrel/protocol/switcher/model.hpp"
#include "ostrel/protocol/usb/context.hpp"

namespace switcher_test {
namespace {

using namespace std::chrono_literals;
namespace sw = ostrel::protocol::switcher;

// Devices that are never started: the test writes their views' flags, as the
// devices' queued signals do in the running program.
class view_bench : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screenshot_folder MEMBER screenshot_folder CONSTANT)
public:
    explicit view_bench(QString folder) : screenshot_folder(std::move(folder)) {}
    ~view_bench() override { usb_context->clear_registrations(); }

    Q_INVOKABLE void add_usb(const QString& serial, const QString& product) {
        usb_devices.append(QSharedPointer<sw::usb_device>(
            new sw::usb_device(usb_context, 500ms, 100ms, serial, product, QStringLiteral("Ostrel"))));
        model.on_usb_devices_changed(usb_devices);
    }

    Q_INVOKABLE void add_vcp(const QString& port, const QString& serial) {
        QSharedPointer<sw::vcp_device> device(new sw::vcp_device(port, io));
        device->set_serial_number(serial);
        vcp_devices.append(device);
        model.on_vcp_devices_changed(vcp_devices);
    }

    Q_INVOKABLE void remove_all() {
        usb_devices.clear();
        vcp_devices.clear();
        model.on_usb_devices_changed(usb_devices);
        model.on_vcp_devices_changed(vcp_devices);
    }

    // The four flags are set as given (a missing one is false), then the
    // product name when one is given.
    Q_INVOKABLE void set_state(const QString& serial, const QVariantMap& state) {
        for (const auto& view : model.views()) {
            if (view->get_serial_number() != serial) {
                continue;
            }
            view->set_unavailable(state.value(QStringLiteral("unavailable")).toBool());
            view->set_ready(state.value(QStringLiteral("ready")).toBool());
            view->set_toggle_in_progress(state.value(QStringLiteral("toggle_in_progress")).toBool());
            view->set_toggle_finished(state.value(QStringLiteral("toggle_finished")).toBool());
            if (state.contains(QStringLiteral("product_name"))) {
                view->set_product_name(state.value(QStringLiteral("product_name")).toString());
            }
        }
    }

    // Size and number of distinct colours of a saved screenshot.
    Q_INVOKABLE QVariantMap inspect(const QString& path) const {
        const QImage image(path);
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                colours.insert(image.pixel(x, y));
            }
        }
        return {{QStringLiteral("width"), image.width()},
                {QStringLiteral("height"), image.height()},
                {QStringLiteral("colours"), static_cast<int>(colours.size())}};
    }

    sw::model model;
    sw::controller controller;

public slots:
    // Qt Quick Test's set-up hook: the same context properties the harness sets.
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->rootContext()->setContextProperty(QStringLiteral("_model"), &model);
        engine->rootContext()->setContextProperty(QStringLiteral("_controller"), &controller);
        engine->rootContext()->setContextProperty(QStringLiteral("_bench"), this);
    }

private:
    QString screenshot_folder;
    std::shared_ptr<ostrel::protocol::usb::context> usb_context = std::make_shared<ostrel::protocol::usb::context>(10ms,
                                                                                                                   0us);
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    QList<QSharedPointer<sw::usb_device>> usb_devices;
    QList<QSharedPointer<sw::vcp_device>> vcp_devices;
};

int run_quick_test(const char* name, const char* file) {
    view_bench bench(QString::fromUtf8(qgetenv("OSTREL_SCREENSHOT_FOLDER")));
    char program[] = "test_switcher";
    char* argv[] = {program, nullptr};
    return quick_test_main_with_setup(1, argv, name, file, &bench);
}

TEST(view, logic) { EXPECT_EQ(run_quick_test("view", VIEW_TEST_QML "/tst_view.qml"), 0); }

TEST(view, screenshots) {
    ASSERT_EQ(qgetenv("QT_QPA_PLATFORM"), "xcb") << "screenshots are taken on a real X server only";
    EXPECT_EQ(run_quick_test("screenshots", VIEW_TEST_QML "/tst_screenshots.qml"), 0);
}

} // namespace
} // namespace switcher_test

#include "view_test.moc"
