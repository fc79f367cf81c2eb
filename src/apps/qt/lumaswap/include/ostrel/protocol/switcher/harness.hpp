#pragma once

// Builds and wires the running switcher: the configuration copy, the serial
// and USB worker threads with their managers, the model and controller, the
// QML engine and its window. Every operation runs on the GUI (main) thread.

#include <QObject>

#include "ostrel/protocol/switcher/config.hpp"

class QQmlApplicationEngine;
class QQuickWindow;
class QThread;

namespace ostrel::protocol::switcher {

class controller;
class model;
class usb_manager;
class vcp_detector_manager;
class vcp_manager;

class harness : public QObject {
    Q_OBJECT
public:
    explicit harness(QObject* parent = nullptr);
    // Stops and joins the threads if that has not happened yet, then deletes
    // the engine, the model and the managers (the threads have ended by then).
    ~harness() override;

    bool load(const config& record);
    bool run();

    // For tests: the parts the harness wires together.
    model* get_model() const { return model_; }
    controller* get_controller() const { return controller_; }
    usb_manager* get_usb_manager() const { return usb_manager_; }
    vcp_manager* get_vcp_manager() const { return vcp_manager_; }
    vcp_detector_manager* get_vcp_detector() const { return vcp_detector_; }
    QThread* get_serial_thread() const { return serial_thread; }
    QThread* get_usb_thread() const { return usb_thread; }
    QQuickWindow* get_main_window() const { return main_window; }

signals:
    void start();
    void stop();

public slots:
    void on_about_to_quit();
    void on_first_frame_rendered();

protected:
    virtual bool load_internal();
    virtual void connect_signals();
    virtual bool on_run();

private:
    void apply_dual_gpu_workaround();
    void shutdown();

    bool loaded = false;
    bool running = false;
    bool shut_down = false;
    QQmlApplicationEngine* engine = nullptr;
    config configuration;
    QThread* serial_thread = nullptr;
    QThread* usb_thread = nullptr;
    vcp_detector_manager* vcp_detector_ = nullptr;
    vcp_manager* vcp_manager_ = nullptr;
    usb_manager* usb_manager_ = nullptr;
    controller* controller_ = nullptr;
    model* model_ = nullptr;
    QQuickWindow* main_window = nullptr;
};

} // namespace ostrel::protocol::switcher
