// lumaswap: switches a device between its USB and serial (VCP) protocols.

#include <mutex>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include "ostrel/build/info.hpp"
#include "ostrel/common/crash.hpp"
#include "ostrel/common/locker.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/protocol/switcher/config.hpp"
#include "ostrel/protocol/switcher/harness.hpp"

// Links the statically built QML plugin into the executable so that its module can be imported.
Q_IMPORT_QML_PLUGIN(vcp_switcherPlugin)

namespace {

namespace sw = ostrel::protocol::switcher;

// The signal thread's context, kept running by the guard until a signal or
// the end of main releases it, whichever comes first (possibly on two threads).
asio::io_context signal_context;

// Shared by the signal thread and the main thread.
std::mutex signal_mutex;
// The guard keeps signal_context.run from returning until it is released. Resetting an empty
// optional does nothing, so whichever of the two threads releases second finds it already empty.
std::optional<asio::executor_work_guard<asio::io_context::executor_type>> signal_guard{
    asio::make_work_guard(signal_context)}; // guarded by signal_mutex
QCoreApplication* quit_target = nullptr;    // guarded by signal_mutex: the application while it lives
bool quit_requested = false;                // guarded by signal_mutex

// Queued, so that it also ends an event loop that has not started yet.
void post_quit_locked() {
    // Null before the application exists and after it has gone; a signal arriving then only
    // records quit_requested.
    if (quit_target) {
        QMetaObject::invokeMethod(quit_target, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

// Called from the signal handler and from main's shutdown. stop is needed as well, because the
// signal wait may still be pending and would otherwise keep run going.
void release_signal_context() {
    {
        std::lock_guard lock(signal_mutex);
        signal_guard.reset();
    }
    signal_context.stop();
}

// Runs on the signal thread. An error is logged but is still treated as a quit request.
void on_signal(const std::error_code& error, int signal_number) {
    if (error) {
        OSTREL_WARN("signals error: ({})", error.message());
    }
    if (signal_number == SIGTERM) {
        OSTREL_WARN("SIGTERM signal caught");
    } else if (signal_number == SIGINT) {
        OSTREL_WARN("SIGINT signal caught");
    } else {
        OSTREL_WARN("signal {} caught", signal_number);
    }
    {
        // The request is recorded under the mutex so that an application created later still sees
        // it.
        std::lock_guard lock(signal_mutex);
        quit_requested = true;
        post_quit_locked();
    }
    release_signal_context();
    OSTREL_WARN("signal handling done");
}

const char* graphics_api_name(QSGRendererInterface::GraphicsApi api) {
    switch (api) {
    case QSGRendererInterface::Software: return "software";
    case QSGRendererInterface::OpenVG: return "openvg";
    case QSGRendererInterface::OpenGL: return "opengl";
    case QSGRendererInterface::Direct3D11: return "d3d11";
    case QSGRendererInterface::Vulkan: return "vulkan";
    case QSGRendererInterface::Metal: return "metal";
    case QSGRendererInterface::Null: return "null";
    default: return "unknown";
    }
}

} // namespace

int main(int argc, char** argv) {
    // argv[0] may be absent, in which case the fallback name is used.
    const std::string executable_name = ostrel::common::string::stem(argc > 0 ? argv[0] : "lumaswap");
    std::string log_file_path;
    if (!ostrel::common::init_logging(executable_name, "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$", true, 100000000,
                                      false, log_file_path)) {
        OSTREL_WARN("failed to initialize logging: exiting");
        return 1;
    }

    OSTREL_INFO("-------------------------------------------------------------");
    OSTREL_INFO("LumaSwap version information");
    OSTREL_INFO("executable name: {}", executable_name);
    OSTREL_INFO("project name:    {}", ostrel::build::project_name);
    OSTREL_INFO("project version: {}", ostrel::build::project_version);
    OSTREL_INFO("git branch:      {}", ostrel::build::git_branch);
    OSTREL_INFO("git tag:         {}", ostrel::build::git_tag);
    OSTREL_INFO("git hash:        {}", ostrel::build::git_hash);
    OSTREL_INFO("git describe:    {}", ostrel::build::git_describe);
    OSTREL_INFO("build time:      {}", ostrel::build::build_time);
    OSTREL_INFO("dev mode:        {}", ostrel::build::dev_mode);
    OSTREL_INFO("version string:  {}", ostrel::build::version_string);
    OSTREL_INFO("=============================================================");

    ostrel::common::set_trace_logging(true);
    ostrel::common::install_crash_handler(executable_name, log_file_path);

    // Signals are awaited on a single pool thread running signal_context. At every return from
    // main, the lock_guard on shutdown runs its release function, which releases the context and
    // joins that thread.
    asio::signal_set stop_signals(signal_context, SIGINT, SIGTERM);
    stop_signals.async_wait(on_signal);
    asio::thread_pool signal_pool(1);
    asio::post(signal_pool, [] { signal_context.run(); });
    ostrel::common::locker shutdown(nullptr, [&signal_pool] {
        release_signal_context();
        signal_pool.join();
    });
    std::lock_guard shutdown_on_return(shutdown);

    // The platform's default graphics API; the scene graph reports which one it uses.
    OSTREL_INFO("graphics backend: {}", graphics_api_name(QQuickWindow::graphicsApi()));

    QCoreApplication::setOrganizationName(QStringLiteral("Ostrel technologies inc."));
    QCoreApplication::setOrganizationDomain(QStringLiteral("ostrel.example"));
    QCoreApplication::setApplicationName(QStringLiteral("LumaSwap"));

    QGuiApplication app(argc, argv);
    // A signal that came before the application existed is acted on now; none
    // reaches the application once it is going.
    ostrel::common::locker quit_target_scope(
        [&app] {
            std::lock_guard lock(signal_mutex);
            quit_target = &app;
            if (quit_requested) {
                post_quit_locked();
            }
        },
        [] {
            std::lock_guard lock(signal_mutex);
            quit_target = nullptr;
        });
    // Declared after app, so it is destroyed first and quit_target is cleared before the
    // application goes.
    std::lock_guard quit_target_while_alive(quit_target_scope);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/png/icon_lumaswap.png")));

    // The config is parsed after the application exists, so the application has already taken its
    // own options out of argc and argv.
    sw::config configuration;
    switch (configuration.parse(argc, argv)) {
    case sw::config::parse_result::exit_success: return 0;
    case sw::config::parse_result::failed: OSTREL_ERROR("unable to load config"); return 1;
    case sw::config::parse_result::loaded: break;
    }
    OSTREL_INFO("loaded config: {}", configuration.to_string());

    // The harness is declared after the application, so it is destroyed while the application
    // still exists.
    sw::harness harness;
    if (!harness.load(configuration)) {
        OSTREL_ERROR("unable to load config into harness");
        return 1;
    }
    if (!harness.run()) {
        OSTREL_ERROR("harness run has finished with error");
        return 1;
    }
    // Blocks until quit, which comes from the window closing or from a signal's queued quit; by
    // then aboutToQuit has already stopped the worker threads.
    const int result = QGuiApplication::exec();
    if (result == 0) {
        OSTREL_INFO("application gracefully exited");
        return 0;
    }
    OSTREL_ERROR("application exited with error");
    return result;
}
