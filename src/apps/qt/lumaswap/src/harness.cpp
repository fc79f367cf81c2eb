/*
 * Owns and wires the whole application. The constructor creates the three managers without
 * parents, moves the VCP detector and the VCP manager onto a serial thread and the USB manager
 * onto a USB thread, and keeps the controller and the model on the GUI thread. Calls must go load,
 * then run: load hands the config to each manager before any thread runs, and run creates the QML
 * engine, connects all signals and emits start. shutdown, reached from aboutToQuit or the
 * destructor, emits stop once, which blocks until each manager has stopped and each thread has
 * ended.
 */
#include "ostrel/protocol/switcher/harness.hpp"

#include <QCoreApplication>
#include <QMetaType>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QThread>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/switcher/model.hpp"
#include "ostrel/protocol/switcher/usb_manager.hpp"
#include "ostrel/protocol/switcher/vcp_detector_manager.hpp"
#include "ostrel/protocol/switcher/vcp_manager.hpp"

namespace ostrel::protocol::switcher {

// The managers get no parent because moveToThread refuses objects that have a parent; the
// destructor deletes them itself.
harness::harness(QObject* parent)
    : QObject(parent),
      serial_thread(new QThread(this)),
      usb_thread(new QThread(this)),
      vcp_detector_(new vcp_detector_manager()),
      vcp_manager_(new vcp_manager()),
      usb_manager_(new usb_manager()),
      controller_(new controller(this)),
      model_(new model(this)) {
    serial_thread->setObjectName(QStringLiteral("serial thread"));
    usb_thread->setObjectName(QStringLiteral("usb thread"));
    vcp_detector_->moveToThread(serial_thread);
    vcp_manager_->moveToThread(serial_thread);
    usb_manager_->moveToThread(usb_thread);
    // Once a worker thread's loop has ended, its manager closes what it still
    // holds on that thread, so that the objects can be deleted from this one.
    connect(serial_thread, &QThread::finished, vcp_manager_, &vcp_manager::release, Qt::DirectConnection);
    connect(usb_thread, &QThread::finished, usb_manager_, &usb_manager::release, Qt::DirectConnection);
    if (auto* app = QCoreApplication::instance()) {
        // Direct, so shutdown has finished before aboutToQuit returns.
        connect(app, &QCoreApplication::aboutToQuit, this, &harness::on_about_to_quit, Qt::DirectConnection);
    }
}

harness::~harness() {
    // Returns at once if aboutToQuit already ran it; otherwise it stops the threads here, before
    // anything is deleted.
    shutdown();
    // The engine goes before the model and the controller that it exposes as context properties.
    delete engine;
    engine = nullptr;
    // The model holds the devices' last outside references: it goes before
    // the managers that own the USB context and the serial I/O context.
    delete model_;
    delete controller_;
    delete vcp_detector_;
    delete vcp_manager_;
    delete usb_manager_;
}

// A second load is skipped but still reports success; a config that was never parsed is refused.
bool harness::load(const config& record) {
    if (loaded) {
        OSTREL_WARN("config is already loaded: skipping...");
        return true;
    }
    if (!record.is_loaded) {
        OSTREL_WARN("provided config({}) is not loaded: skipping...", record.to_string());
        return false;
    }
    // The config is copied first so that load_internal can read it. If any manager fails, loaded
    // stays false and run refuses.
    configuration = record;
    if (!load_internal()) {
        OSTREL_WARN("load internal failed");
        return false;
    }
    loaded = true;
    return true;
}

bool harness::load_internal() {
    // Managers load in a fixed order, and the first failure skips the rest.
    if (!vcp_detector_->load(configuration.vcp_detection_interval)) {
        OSTREL_WARN("failed to load detection manager");
        return false;
    }
    if (!vcp_manager_->load(configuration.vcp_manager_interval, configuration.vcp_manager_duration,
                            configuration.vcp_manager_failed_retry_delay)) {
        OSTREL_WARN("failed to load vcp manager");
        return false;
    }
    if (!usb_manager_->load(configuration.usb_detection_interval, configuration.usb_manager_interval,
                            configuration.usb_manager_duration, configuration.usb_manager_timeout,
                            configuration.usb_manager_polling_interval)) {
        OSTREL_WARN("failed to load usb manager");
        return false;
    }
    return true;
}

bool harness::run() {
    if (running) {
        OSTREL_WARN("harness is already running: skipping...");
        return false;
    }
    if (!loaded) {
        OSTREL_WARN("config not already loaded: skipping...");
        return false;
    }
    // running is set before on_run and reset on failure, so a failed run can be tried again.
    running = true;
    if (!on_run()) {
        OSTREL_WARN("on_run failed");
        running = false;
        return false;
    }
    OSTREL_INFO("harness run finished");
    return true;
}

bool harness::on_run() {
    if (!QCoreApplication::instance()) {
        OSTREL_WARN("no QCoreApplication instance: engine creation skipped");
        return false;
    }
    // The context properties are set before the QML file loads so that the view can see them while
    // it is being created.
    engine = new QQmlApplicationEngine(this);
    engine->rootContext()->setContextProperty(QStringLiteral("_model"), model_);
    engine->rootContext()->setContextProperty(QStringLiteral("_controller"), controller_);
    engine->load(QUrl(QStringLiteral("qrc:/qml/view.qml")));
    if (engine->rootObjects().isEmpty()) {
        OSTREL_WARN("qml engine failed to start");
        emit stop();
        return false;
    }
    // The first root object must be a window, because the frame and resize hooks below attach to
    // it.
    main_window = qobject_cast<QQuickWindow*>(engine->rootObjects().constFirst());
    if (!main_window) {
        OSTREL_WARN("unable to access the main window");
        return false;
    }
    connect_signals();
    emit start();
    return true;
}

void harness::connect_signals() {
    // Queued connections copy their arguments through the meta-type system, so these list types
    // must be registered before any signal carrying them is queued.
    qRegisterMetaType<QList<std::pair<QString, QString>>>("QList<std::pair<QString,QString>>");
    qRegisterMetaType<QList<QSharedPointer<vcp_device>>>(
        "QList<QSharedPointer<ostrel::protocol::switcher::vcp_device>>");
    qRegisterMetaType<QList<QSharedPointer<usb_device>>>(
        "QList<QSharedPointer<ostrel::protocol::switcher::usb_device>>");

    // Every start connection is queued. The managers' slots wait in their threads' queues, and the
    // thread starts, whose context object lives on the GUI thread, wait for the GUI loop. Each
    // manager's start therefore runs on its own thread once that thread's loop begins.
    connect(this, &harness::start, vcp_detector_, &vcp_detector_manager::start, Qt::QueuedConnection);
    connect(this, &harness::start, vcp_manager_, &vcp_manager::start, Qt::QueuedConnection);
    connect(this, &harness::start, usb_manager_, &usb_manager::start, Qt::QueuedConnection);
    connect(
        this, &harness::start, serial_thread, [this] { serial_thread->start(QThread::InheritPriority); },
        Qt::QueuedConnection);
    connect(
        this, &harness::start, usb_thread, [this] { usb_thread->start(QThread::InheritPriority); },
        Qt::QueuedConnection);

    // Stop blocks on each manager's slot in connection order, then quits and joins each thread
    // directly on the emitting thread; the thread's finished signal then runs release.
    connect(this, &harness::stop, vcp_detector_, &vcp_detector_manager::stop, Qt::BlockingQueuedConnection);
    connect(this, &harness::stop, vcp_manager_, &vcp_manager::stop, Qt::BlockingQueuedConnection);
    connect(this, &harness::stop, usb_manager_, &usb_manager::stop, Qt::BlockingQueuedConnection);
    connect(
        this, &harness::stop, serial_thread,
        [this] {
            serial_thread->quit();
            serial_thread->wait();
        },
        Qt::DirectConnection);
    connect(
        this, &harness::stop, usb_thread,
        [this] {
            usb_thread->quit();
            usb_thread->wait();
        },
        Qt::DirectConnection);

    // Both objects share the serial thread, yet the connection is queued, so the manager handles
    // the list from its event loop rather than inside the detector's call.
    connect(vcp_detector_, &vcp_detector_manager::detected_vcp_devices_changed, vcp_manager_,
            &vcp_manager::on_detected_vcp_devices_changed, Qt::QueuedConnection);
    // Device lists cross to the GUI thread for the model, and toggle requests cross from the
    // controller to the managers' threads.
    connect(vcp_manager_, &vcp_manager::vcp_devices_changed, model_, &model::on_vcp_devices_changed,
            Qt::QueuedConnection);
    connect(usb_manager_, &usb_manager::usb_devices_changed, model_, &model::on_usb_devices_changed,
            Qt::QueuedConnection);
    connect(controller_, &controller::on_toggle_to_usb, vcp_manager_, &vcp_manager::on_toggle_to_usb,
            Qt::QueuedConnection);
    connect(controller_, &controller::on_toggle_to_vcp, usb_manager_, &usb_manager::on_toggle_to_vcp,
            Qt::QueuedConnection);

    connect(
        main_window, &QQuickWindow::sceneGraphError, main_window,
        [](QQuickWindow::SceneGraphError error, const QString& message) {
            OSTREL_ERROR("scene graph error({}): {}", static_cast<int>(error), message.toStdString());
        },
        Qt::DirectConnection);
    connect(
        main_window, &QQuickWindow::sceneGraphInitialized, main_window,
        [] { OSTREL_INFO("scene graph initialized successfully"); }, Qt::DirectConnection);
    // SingleShotConnection drops the link after the first swapped frame, so the workaround starts
    // only once.
    connect(main_window, &QQuickWindow::frameSwapped, this, &harness::on_first_frame_rendered,
            static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::SingleShotConnection));
    connect(main_window, &QQuickWindow::widthChanged, main_window,
            [this] { OSTREL_INFO("window resized: {}x{}", main_window->width(), main_window->height()); });
}

void harness::on_about_to_quit() {
    OSTREL_INFO("on about to quit: started");
    shutdown();
    OSTREL_INFO("on about to quit: gracefully finished");
}

void harness::shutdown() {
    // Runs only once, although both aboutToQuit and the destructor call it.
    if (shut_down) {
        return;
    }
    shut_down = true;
    // The stop connections block on the worker threads' event loops: emit
    // only when those loops run (they start once the GUI loop has run).
    if (serial_thread->isRunning() || usb_thread->isRunning()) {
        emit stop();
    }
}

void harness::on_first_frame_rendered() {
    OSTREL_INFO("first frame rendered successfully");
    apply_dual_gpu_workaround();
}

void harness::apply_dual_gpu_workaround() {
    // While the window is minimized, wait for the first visibility change to any other state, drop
    // that hook and try again.
    if (main_window->visibility() == QWindow::Minimized) {
        OSTREL_WARN("dual-GPU black screen workaround delayed: window is minimized, waiting for restore");
        connect(main_window, &QWindow::visibilityChanged, main_window, [this](QWindow::Visibility visibility) {
            if (visibility == QWindow::Minimized) {
                return;
            }
            disconnect(main_window, &QWindow::visibilityChanged, main_window, nullptr);
            apply_dual_gpu_workaround();
        });
        return;
    }
    OSTREL_INFO("dual-GPU black screen workaround: 1px resize to force swap chain recreation");
    // Grow the window by one pixel now and restore the saved size on the next swapped frame; the
    // single-shot link removes itself after that one restore. For example, 800x600 goes to 801x600
    // and then back to 800x600.
    const QSize size = main_window->size();
    connect(
        main_window, &QQuickWindow::frameSwapped, main_window, [this, size] { main_window->resize(size); },
        static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::SingleShotConnection));
    main_window->resize(size.width() + 1, size.height());
}

} // namespace ostrel::protocol::switcher
